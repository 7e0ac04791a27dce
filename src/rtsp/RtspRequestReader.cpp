/*
 * Splits a control connection's bytes into events with a state machine that feed() advances one
 * step per loop pass. Each pass first skips any interleaved payload still owed, then completes a
 * 4-byte '$' header, then applies the boundary rules when no request text is held, and otherwise
 * appends request text. Text is kept until the head end is found and then until the Content-Length
 * body is held. clear() resets all of this state. emitTooLarge() empties the buffer and sets
 * fclosed, so feed() takes no more bytes.
 */
#include "rtsp/RtspRequestReader.h"

#include <algorithm>
#include <cstring>

#include "rtsp/RtspText.h"

namespace {
constexpr size_t cnRtspCheckLen = 20;  // bytes that must show "rtsp"
constexpr uint8_t cnStopByte = 63;

// Content-Length of a complete head: nullopt when it can never fit.
std::optional<size_t> contentLength(std::string_view head) {
  auto v = rtspHeader(head, "content-length");
  // An absent Content-Length means no body.
  if (!v) return 0;
  bool digits = !v->empty() && std::all_of(v->begin(), v->end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!digits) return 0;  // unreadable counts as no body
  // Eight or more digits can never fit the buffer, so this gives TooLarge rather than parsing.
  // Seven digits are parsed and then checked against cnRtspBufSize by the caller.
  if (v->size() > 7) return std::nullopt;
  return static_cast<size_t>(*rtspParseUnsigned(*v, 7));
}
}  // namespace

void tRtspRequestReader::clear() {
  FRecvBuf.clear();
  fRecvinfo = tRecvinfo{};
  fdollarHave = 0;
  fskip = 0;
  fheadScan = 0;
  fclosed = false;
}

void tRtspRequestReader::emitTooLarge(std::vector<tRtspReadItem>& out) {
  tRtspReadItem it;
  it.kind = tRtspReadKind::TooLarge;
  it.cseq = rtspCSeq(FRecvBuf);
  // Only the first 64 held bytes go into the event's text.
  it.text = FRecvBuf.substr(0, 64);
  out.push_back(std::move(it));
  FRecvBuf.clear();
  // A closed reader holds nothing more, so the buffer's memory is released.
  FRecvBuf.shrink_to_fit();
  fRecvinfo = tRecvinfo{};
  fclosed = true;
}

void tRtspRequestReader::feed(const uint8_t* data, size_t n, std::vector<tRtspReadItem>& out) {
  size_t i = 0;
  while (i < n && !fclosed) {
    if (fskip > 0) {  // interleaved payload
      size_t k = std::min(fskip, n - i);
      i += k;
      fskip -= k;
      continue;
    }
    if (fdollarHave > 0) {  // interleaved header
      fdollar[fdollarHave++] = data[i++];
      if (fdollarHave == 4) {
        tRtspReadItem it;
        it.kind = tRtspReadKind::Interleaved;
        it.channel = fdollar[1];
        // The length is big-endian: bytes 0x01 0x00 give 256 payload bytes, which the fskip branch
        // drops, across later feeds if needed.
        it.nlen = static_cast<uint16_t>((fdollar[2] << 8) | fdollar[3]);
        fskip = it.nlen;
        fdollarHave = 0;
        out.push_back(std::move(it));
      }
      continue;
    }
    if (FRecvBuf.empty()) {  // message boundary
      uint8_t c = data[i];
      if (c == '$') {
        fdollar[0] = c;
        fdollarHave = 1;
        ++i;
        continue;
      }
      if (c == cnStopByte) {
        out.push_back(tRtspReadItem{tRtspReadKind::StopByte, {}, {}, 0, 0});
        fclosed = true;
        return;
      }
      if (c == '\r' || c == '\n') {
        ++i;
        continue;
      }
    }

    // Request text: take what may belong to this request.
    size_t want = cnRtspBufSize - FRecvBuf.size();
    // Once the total is known, take no byte past this request, so the next message's bytes stay in
    // data for the next pass.
    if (fRecvinfo.cmdtol > 0) want = fRecvinfo.cmdtol - FRecvBuf.size();
    size_t k = std::min(want, n - i);
    size_t before = FRecvBuf.size();
    FRecvBuf.append(reinterpret_cast<const char*>(data + i), k);
    i += k;

    if (fRecvinfo.cmdtol == 0) {
      // The search resumes 3 bytes back, so a "\r\n\r\n" split across feeds (such as "\r\n\r" then
      // "\n") is still found.
      size_t from = fheadScan >= 3 ? fheadScan - 3 : 0;
      size_t e = FRecvBuf.find("\r\n\r\n", from);
      size_t headEnd = e == std::string::npos ? 0 : e + 4;
      fheadScan = FRecvBuf.size();
      // The 20-byte check comes first when 20 bytes were held before the
      // head ended.
      if (before < cnRtspCheckLen && FRecvBuf.size() >= cnRtspCheckLen && (headEnd == 0 || headEnd > cnRtspCheckLen) &&
          rtspFindNoCase(std::string_view(FRecvBuf).substr(0, cnRtspCheckLen), "rtsp") == std::string::npos) {
        // Only the 20 checked bytes are discarded. i is rewound so the rest are read again under
        // the boundary rules.
        i -= FRecvBuf.size() - cnRtspCheckLen;  // give back what follows
        out.push_back(tRtspReadItem{tRtspReadKind::Discarded, FRecvBuf.substr(0, cnRtspCheckLen), {}, 0, 0});
        FRecvBuf.clear();
        fheadScan = 0;
        continue;
      }
      if (headEnd == 0) {
        if (FRecvBuf.size() >= cnRtspBufSize) emitTooLarge(out);
        fRecvinfo.nrecv = FRecvBuf.size();
        continue;
      }
      // If 30 bytes are held and the head ends at 24, the last 6 go back to data to be read as
      // body or as the next message.
      i -= FRecvBuf.size() - headEnd;  // bytes after the head are read again below
      FRecvBuf.resize(headEnd);
      if (rtspFindNoCase(FRecvBuf, "rtsp") == std::string::npos) {
        out.push_back(tRtspReadItem{tRtspReadKind::Discarded, FRecvBuf, {}, 0, 0});
        FRecvBuf.clear();
        fheadScan = 0;
        continue;
      }
      auto cl = contentLength(FRecvBuf);
      // A 200-byte head with Content-Length 900 needs 1100 bytes, more than 1024, so it gives
      // TooLarge.
      if (!cl || headEnd + *cl > cnRtspBufSize) {
        emitTooLarge(out);
        continue;
      }
      fRecvinfo.cmdlen = *cl;
      fRecvinfo.cmdtol = headEnd + *cl;
    }
    fRecvinfo.nrecv = FRecvBuf.size();
    // Without a body, cmdtol equals headEnd, and the request is emitted in the same pass that
    // found the head end.
    if (FRecvBuf.size() == fRecvinfo.cmdtol) {
      tRtspReadItem it;
      it.kind = tRtspReadKind::Request;
      it.text = std::move(FRecvBuf);
      out.push_back(std::move(it));
      FRecvBuf.clear();
      fRecvinfo = tRecvinfo{};
      fheadScan = 0;
    }
  }
}
