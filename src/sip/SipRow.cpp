#include "sip/SipRow.h"

#include <arpa/inet.h>

#include <cctype>

#include "core/DbRows.h"
#include "core/Gbk.h"

namespace dozivo::sip {

namespace {
// Printable ASCII without blanks, quotes or angle brackets: the id and the
// user name are written into SIP header lines as they are.
bool headerSafe(const std::string& s) {
  for (unsigned char c : s)
    if (c <= 0x20 || c >= 0x7F || c == '"' || c == '<' || c == '>' || c == '\\') return false;
  return true;
}
}  // namespace

bool isStoredHa1(std::string_view pass) {
  if (pass.size() != 34 || pass.front() != '{' || pass.back() != '}') return false;
  for (char c : pass.substr(1, 32))
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

std::string sipEntryProblem(const tSipEntry& e) {
  if (e.name.empty() || e.ip.empty() || e.sipId.empty() || e.user.empty() || e.pass.empty() || e.port == 0 ||
      e.localport == 0)
    return kIncomplete;
  // Field sizes of the row (the name in GBK bytes).
  if (utf8ToGbk(e.name).size() > 50) return "名称过长（最多50字节）。";
  in_addr a{};
  if (e.ip.size() > 15 || ::inet_pton(AF_INET, e.ip.c_str(), &a) != 1) return "IP地址无效。";
  if (e.port > 65535 || e.localport > 65535) return "端口无效（1-65535）。";
  if (e.sipId.size() > 38 || !headerSafe(e.sipId)) return "上级SIPID无效（最多38个字符，不含空格）。";
  if (e.user.size() > 20 || !headerSafe(e.user)) return "用户名无效（最多20个字符，不含空格）。";
  // Braces around 34 bytes are the stored form: hex inside, or refused
  // (the digest would use whatever stands there).
  const bool braced = e.pass.size() == 34 && e.pass.front() == '{' && e.pass.back() == '}';
  if (braced && !isStoredHa1(e.pass)) return "存储的HA1须为{加32位十六进制数字加}。";
  if (e.pass.size() > 20 && !braced) return "密码过长（最多20个字符，或{32位十六进制HA1}）。";
  return {};
}

tSipInfo sipRowOf(const tSipEntry& e) {
  tSipInfo r{};
  setFieldText(r.Name, utf8ToGbk(e.name));
  setFieldText(r.sip, e.ip);
  setFieldText(r.sSipId, e.sipId);
  setFieldText(r.suser, e.user);
  std::string pass = e.pass;
  if (isStoredHa1(pass))
    for (char& c : pass) c = char(std::tolower(static_cast<unsigned char>(c)));
  setFieldText(r.spass, pass);
  r.port = e.port;
  r.localport = e.localport;
  return r;
}

}  // namespace dozivo::sip
