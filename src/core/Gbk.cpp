#include "core/Gbk.h"

#include <iconv.h>

#include <cerrno>

namespace {

// One converter per direction and thread; iconv descriptors are not
// thread-safe and opening one per call is needlessly slow.
class Converter {
 public:
  Converter(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
  ~Converter() {
    if (ok()) iconv_close(cd_);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;
  // iconv_open's failure value is (iconv_t)-1.
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }  // NOLINT(performance-no-int-to-ptr)
  iconv_t get() const { return cd_; }

 private:
  iconv_t cd_;
};

bool isGbkLead(unsigned char c) {
  return c >= 0x81 && c <= 0xFE;
}
bool isGbkTrail(unsigned char c) {
  return c >= 0x40 && c <= 0xFE && c != 0x7F;
}

// Length of the UTF-8 sequence starting at s[0] (1 for a stray byte).
size_t utf8SeqLen(std::string_view s) {
  auto c = static_cast<unsigned char>(s[0]);
  size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
  if (len > s.size()) return 1;
  for (size_t i = 1; i < len; ++i)
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) return 1;
  return len;
}

// Converts `in`, calling `bad` with the remaining input whenever iconv
// refuses a sequence; `bad` appends a replacement and returns how many
// input bytes to skip (at least 1).
template <class Bad>
std::string convert(iconv_t cd, std::string_view in, Bad bad) {
  std::string out;
  out.reserve(in.size() * 3 / 2 + 8);
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  char* src = const_cast<char*>(in.data());
  size_t srcLeft = in.size();
  char buf[1024];
  while (srcLeft > 0) {
    char* dst = buf;
    size_t dstLeft = sizeof buf;
    size_t rc = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
    out.append(buf, static_cast<size_t>(dst - buf));
    if (rc != static_cast<size_t>(-1)) continue;
    if (errno == E2BIG) continue;
    // EILSEQ or EINVAL (incomplete tail): replace and step over.
    size_t skip = bad(std::string_view(src, srcLeft), out);
    if (skip > srcLeft) skip = srcLeft;
    src += skip;
    srcLeft -= skip;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  char* dst = buf;
  size_t dstLeft = sizeof buf;
  iconv(cd, nullptr, nullptr, &dst, &dstLeft);
  out.append(buf, static_cast<size_t>(dst - buf));
  return out;
}

}  // namespace

std::string gbkToUtf8(std::string_view gbk) {
  thread_local Converter conv("UTF-8", "GBK");
  if (!conv.ok()) return std::string(gbk);
  return convert(conv.get(), gbk, [](std::string_view rest, std::string& out) -> size_t {
    out += "\xEF\xBF\xBD";
    auto c = static_cast<unsigned char>(rest[0]);
    // A well-formed pair that GBK does not map is one character; else one byte.
    if (isGbkLead(c) && rest.size() >= 2 && isGbkTrail(static_cast<unsigned char>(rest[1]))) return 2;
    return 1;
  });
}

std::string utf8ToGbk(std::string_view utf8) {
  thread_local Converter conv("GBK", "UTF-8");
  if (!conv.ok()) return std::string(utf8);
  return convert(conv.get(), utf8, [](std::string_view rest, std::string& out) -> size_t {
    out += '?';
    return utf8SeqLen(rest);
  });
}

std::string_view gbkTruncate(std::string_view gbk, size_t maxBytes) {
  if (gbk.size() <= maxBytes) return gbk;  // nothing is cut
  size_t i = 0;
  while (i < gbk.size()) {
    size_t len = 1;
    if (isGbkLead(static_cast<unsigned char>(gbk[i])) && i + 1 < gbk.size() &&
        isGbkTrail(static_cast<unsigned char>(gbk[i + 1])))
      len = 2;
    if (i + len > maxBytes) break;
    i += len;
  }
  return gbk.substr(0, i);
}
