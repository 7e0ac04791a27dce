/*
 * Cuts framed messages out of a byte stream that arrives in pieces. prepare gives the free region;
 * commit counts the bytes written and loops over three steps. headSearch finds a head from fnpos,
 * the tail is checked once the whole frame is held, and the frame goes to the sink or is reported.
 * compact moves unscanned bytes to the buffer start, so a frame being collected always begins at
 * offset 0.
 */
#include "net/FrameCutter.h"

#include <algorithm>
#include <cstring>

tFrameCutter::tFrameCutter(size_t capacity, size_t initial)
    : fcapacity(std::max<size_t>(capacity, cnNatFrameOverhead)),
      finitial(std::clamp<size_t>(initial, 64, std::max<size_t>(capacity, 64))) {}

void tFrameCutter::ensureSize(size_t n) {
  if (fbuf.size() >= n) return;
  // Doubles from the initial size, then caps at capacity but never below n. Example: initial 4096
  // and n 10000 give 16384, or 12000 with capacity 12000.
  size_t sz = std::max(fbuf.size(), finitial);
  while (sz < n) sz *= 2;
  fbuf.resize(std::min(sz, std::max(n, fcapacity)));
}

std::span<uint8_t> tFrameCutter::prepare() {
  if (fcollecting) {
    // The frame was moved to the start of the buffer when we stopped.
    ensureSize(static_cast<size_t>(fcmdtol));
    return {fbuf.data() + fnrecv, static_cast<size_t>(fcmdtol) - fnrecv};
  }
  if (fnrecv >= fbuf.size()) ensureSize(std::max(fnrecv * 2, finitial));
  return {fbuf.data() + fnrecv, fbuf.size() - fnrecv};
}

void tFrameCutter::compact() {
  if (fnpos < fnrecv) {
    if (fnpos > 0) std::memmove(fbuf.data(), fbuf.data() + fnpos, fnrecv - fnpos);
    fnrecv -= fnpos;
  } else {
    fnrecv = 0;
  }
  fnpos = 0;
}

tFrameCutter::tHead tFrameCutter::headSearch(tFrameSink& sink) {
  if (fnrecv < cnNatHeadLen) return tHead::nothing;
  // A head is only judged when its 12 bytes and at least one more are held.
  if (fnrecv - fnpos < 2 * cnNatHeadLen) return tHead::needMore;
  const size_t last = fnrecv - cnNatHeadLen;
  const uint8_t* b = fbuf.data();
  while (fnpos < last) {
    const uint8_t* p = b + fnpos;
    // A head needs four FF bytes: skip every start that cannot have them.
    if (p[3] != 0xFF) {
      // A non-FF p[3] rules out a head at any of the positions fnpos to fnpos+3.
      fnpos += 4;
    } else if (p[2] != 0xFF) {
      fnpos += 3;
    } else if (p[1] != 0xFF) {
      fnpos += 2;
    } else if (p[0] != 0xFF) {
      fnpos += 1;
    } else if (netGetLE32(p + 8) != cnNatHeadE) {
      fnpos += 1;
    } else {
      const uint32_t len = netGetLE32(p + 4);
      const uint64_t tol = uint64_t(len) + cnNatFrameOverhead;  // no 32-bit wrap
      // An over-long declared length is reported and skipped, never collected, so the buffer does
      // not grow past capacity for it.
      if (tol > fcapacity) {
        sink.onCutEvent(tCutEvent::tooLong, len);
        fnpos += 1;
        continue;
      }
      fcmdlen = len;
      fcmdtol = tol;
      fcollecting = true;
      return tHead::found;
    }
  }
  return tHead::notFound;
}

void tFrameCutter::commit(size_t k, tFrameSink& sink) {
  fnrecv += k;
  fnpos = 0;
  for (;;) {
    if (!fcollecting) {
      const tHead h = headSearch(sink);
      if (h != tHead::found) {
        compact();
        return;
      }
    }
    // Frame not yet complete: compact moves it to offset 0 and prepare then asks for exactly the
    // rest.
    if (fnrecv - fnpos < fcmdtol) {
      compact();
      return;
    }
    const uint8_t* f = fbuf.data() + fnpos;
    const uint8_t* tail = f + cnNatHeadLen + fcmdlen;
    const uint32_t len = fcmdlen;
    const size_t tol = static_cast<size_t>(fcmdtol);
    // State is cleared before the sink runs, so a bad tail resumes the head search one byte past
    // this head.
    fcollecting = false;
    fcmdlen = 0;
    fcmdtol = 0;
    if (netGetLE32(tail) != cnNatTailB || netGetLE32(tail + 8) != cnNatTailE || netGetLE32(tail + 4) != ~len) {
      sink.onCutEvent(tCutEvent::recvError2, len);
      fnpos += 1;
      continue;
    }
    bool go = true;
    if (len == 0) {
      sink.onCutEvent(tCutEvent::emptyFrame, 0);
    } else if (len < fminPayload && !(fallowStop && f[cnNatHeadLen] == cnStopByte)) {
      // A short message that starts with the stop byte still stops a viewer.
      sink.onCutEvent(tCutEvent::shortFrame, len);
    } else {
      go = sink.onFrame(f, static_cast<uint32_t>(cnNatHeadLen), len);
    }
    // Empty and short frames are consumed whole, like delivered ones.
    fnpos += tol;
    if (!go) {
      fnrecv = 0;
      fnpos = 0;
      return;
    }
    // Everything held was consumed: start over at offset 0 without a move.
    if (fnpos == fnrecv) {
      fnrecv = 0;
      fnpos = 0;
      return;
    }
  }
}

void tFrameCutter::feed(const uint8_t* data, size_t n, tFrameSink& sink) {
  while (n > 0) {
    auto room = prepare();
    const size_t k = std::min(room.size(), n);
    std::memcpy(room.data(), data, k);
    data += k;
    n -= k;
    commit(k, sink);
  }
}

void tFrameCutter::reset(bool freeBuffer) {
  fnrecv = 0;
  fnpos = 0;
  fcollecting = false;
  fcmdlen = 0;
  fcmdtol = 0;
  if (freeBuffer) {
    std::vector<uint8_t>().swap(fbuf);
  }
}
