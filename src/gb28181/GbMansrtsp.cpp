#include "gb28181/GbMansrtsp.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <vector>

#include "core/TextCase.h"

namespace dozivo::gb {

namespace {

constexpr size_t kMaxLines = 16;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// A plain decimal ("2", "0.5", "120.25"): digits, at most one point, no
// sign or exponent, at most 16 characters.
std::optional<double> decimal(std::string_view s) {
  if (s.empty() || s.size() > 16) return std::nullopt;
  bool point = false, digit = false;
  for (const char ch : s) {
    if (ch == '.') {
      if (point) return std::nullopt;
      point = true;
    } else if (ch >= '0' && ch <= '9') {
      digit = true;
    } else {
      return std::nullopt;
    }
  }
  if (!digit) return std::nullopt;
  double v = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

}  // namespace

std::optional<tGbPlayControl> parseGbMansrtsp(std::string_view body, std::string& why) {
  if (body.size() > kMaxMansrtspBytes) {
    why = "the text has " + std::to_string(body.size()) + " bytes, more than " + std::to_string(kMaxMansrtspBytes);
    return std::nullopt;
  }
  std::vector<std::string_view> lines;
  while (!body.empty()) {
    const size_t nl = body.find('\n');
    const std::string_view line = trim(body.substr(0, nl));
    body = nl == std::string_view::npos ? std::string_view() : body.substr(nl + 1);
    if (line.empty()) {
      if (lines.empty()) continue;  // blank lines before the request line
      break;                        // the end of the headers
    }
    if (lines.size() >= kMaxLines) {
      why = "more than " + std::to_string(kMaxLines) + " lines";
      return std::nullopt;
    }
    lines.push_back(line);
  }
  if (lines.empty()) {
    why = "empty";
    return std::nullopt;
  }
  tGbPlayControl c;
  {
    const std::string_view first = lines[0];
    const size_t sp = first.find(' ');
    const std::string_view verb = first.substr(0, sp);
    const std::string_view version = sp == std::string_view::npos ? std::string_view() : trim(first.substr(sp + 1));
    if (!equalsNoCase(version, "MANSRTSP/1.0") && !equalsNoCase(version, "RTSP/1.0")) {
      why = "no MANSRTSP/1.0 request line";
      return std::nullopt;
    }
    if (equalsNoCase(verb, "PLAY"))
      c.verb = tGbRtspVerb::Play;
    else if (equalsNoCase(verb, "PAUSE"))
      c.verb = tGbRtspVerb::Pause;
    else if (equalsNoCase(verb, "TEARDOWN"))
      c.verb = tGbRtspVerb::Teardown;
    else {
      why = "unknown method";
      return std::nullopt;
    }
  }
  bool haveCseq = false;
  for (size_t i = 1; i < lines.size(); ++i) {
    const size_t colon = lines[i].find(':');
    if (colon == std::string_view::npos) {
      why = "a header line without a colon";
      return std::nullopt;
    }
    const std::string_view name = trim(lines[i].substr(0, colon));
    const std::string_view value = trim(lines[i].substr(colon + 1));
    if (equalsNoCase(name, "CSeq")) {
      uint32_t n = 0;
      const auto r = std::from_chars(value.data(), value.data() + value.size(), n);
      if (haveCseq || value.empty() || value.size() > 9 || r.ec != std::errc() ||
          r.ptr != value.data() + value.size()) {
        why = "CSeq is not one number";
        return std::nullopt;
      }
      c.cseq = n;
      haveCseq = true;
    } else if (equalsNoCase(name, "Scale")) {
      const auto s = decimal(value);
      if (!s || *s < kMinGbScale || *s > kMaxGbScale) {
        why = "Scale is not a number from 0.25 to 4";
        return std::nullopt;
      }
      c.scale = s;
    } else if (equalsNoCase(name, "Range")) {
      // npt=N- or npt=N-M (the end is not used) or npt=now-
      if (value.size() < 5 || !equalsNoCase(value.substr(0, 4), "npt=")) {
        why = "Range is not npt=";
        return std::nullopt;
      }
      const std::string_view spec = value.substr(4);
      const size_t dash = spec.find('-');
      if (dash == std::string_view::npos) {
        why = "Range has no '-'";
        return std::nullopt;
      }
      const std::string_view from = trim(spec.substr(0, dash));
      const std::string_view to = trim(spec.substr(dash + 1));
      if (!to.empty() && !decimal(to)) {
        why = "the Range end is not a number";
        return std::nullopt;
      }
      if (equalsNoCase(from, "now")) continue;
      const auto n = decimal(from);
      if (!n || *n > kMaxGbNpt) {
        why = "the Range start is not a number of seconds";
        return std::nullopt;
      }
      c.npt = n;
    }
    // Other headers (PauseTime, Session, ...) say nothing we act on.
  }
  if (!haveCseq) {
    why = "no CSeq";
    return std::nullopt;
  }
  return c;
}

tGbSpeed gbSpeedOf(double scale) {
  tGbSpeed s;
  if (!std::isfinite(scale) || scale <= 0) return s;
  s.fast = scale >= 1;
  const double f = std::round(s.fast ? scale : 1 / scale);
  s.factor = uint8_t(f < 1 ? 1 : f > kMaxGbScale ? kMaxGbScale : f);
  return s;
}

std::string gbMansrtspReply(uint32_t cseq, int status, std::string_view reason) {
  return "MANSRTSP/1.0 " + std::to_string(status) + " " + std::string(reason) + "\r\nCSeq: " + std::to_string(cseq) +
         "\r\n\r\n";
}

std::string gbMansrtspRequest(const tGbPlayControl& c) {
  const auto decimal = [](double v) {
    char b[32];
    std::snprintf(b, sizeof b, "%.3f", v);
    std::string t(b);
    while (t.back() == '0') t.pop_back();
    if (t.back() == '.') t.pop_back();
    return t;
  };
  std::string t;
  switch (c.verb) {
    case tGbRtspVerb::Play:
      t = "PLAY MANSRTSP/1.0\r\nCSeq: " + std::to_string(c.cseq) + "\r\n";
      if (c.scale && std::isfinite(*c.scale))
        t += "Scale: " + decimal(std::clamp(*c.scale, kMinGbScale, kMaxGbScale)) + "\r\n";
      if (c.npt && std::isfinite(*c.npt)) t += "Range: npt=" + decimal(std::clamp(*c.npt, 0.0, kMaxGbNpt)) + "-\r\n";
      break;
    case tGbRtspVerb::Pause:
      t = "PAUSE MANSRTSP/1.0\r\nCSeq: " + std::to_string(c.cseq) + "\r\nPauseTime: now\r\n";
      break;
    case tGbRtspVerb::Teardown:
      t = "TEARDOWN MANSRTSP/1.0\r\nCSeq: " + std::to_string(c.cseq) + "\r\n";
      break;
  }
  return t + "\r\n";
}

}  // namespace dozivo::gb
