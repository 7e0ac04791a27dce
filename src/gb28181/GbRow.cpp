#include "gb28181/GbRow.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

#include "gb28181/GbShare.h"

namespace dozivo::gb {

namespace {

bool storedHa1(std::string_view pass) {
  if (pass.size() != 34 || pass.front() != '{' || pass.back() != '}') return false;
  for (char c : pass.substr(1, 32))
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// Printable ASCII without blanks, quotes or angle brackets: written into
// SIP header lines as it is.
bool headerSafe(std::string_view s) {
  for (unsigned char c : s)
    if (c <= 0x20 || c >= 0x7F || c == '"' || c == '<' || c == '>' || c == '\\' || c == ';' || c == ',') return false;
  return true;
}

}  // namespace

std::string_view gbTransportName(tGbTransport t) {
  return t == tGbTransport::Tcp ? "TCP" : "UDP";
}

std::optional<tGbTransport> gbTransportOf(std::string_view name) {
  if (name == "udp" || name == "UDP") return tGbTransport::Udp;
  if (name == "tcp" || name == "TCP") return tGbTransport::Tcp;
  return std::nullopt;
}

std::string gbPlatformProblem(const tGbPlatform& p) {
  if (!isGbId(p.platformId)) return "the platform id must be 20 digits";
  if (!isGbId(p.deviceId)) return "our device id must be 20 digits";
  if (p.domain.empty() || p.domain.size() > 64 || !headerSafe(p.domain)) return "the domain is empty or not a SIP host";
  in_addr a{};
  if (p.ip.size() > 15 || ::inet_pton(AF_INET, p.ip.c_str(), &a) != 1) return "the address is not an IPv4 address";
  if (p.port == 0) return "the port must be 1-65535";
  if (p.pass.empty()) return "a password is needed";
  if (p.pass.front() == '{' && !storedHa1(p.pass)) return "a stored HA1 is \"{\" + 32 hex digits + \"}\"";
  if (p.pass.size() > 64) return "the password is longer than 64 bytes";
  if (p.expires < 60 || p.expires > 86400) return "the registration expiry must be 60-86400 seconds";
  if (p.keepalive < 5 || p.keepalive > 3600) return "the keep-alive interval must be 5-3600 seconds";
  if (p.missCount < 1 || p.missCount > 100) return "the miss count must be 1-100";
  if (std::string why; !parseGbShare(p.share, why)) return why;
  if (p.name.size() > 100) return "the name is longer than 100 bytes";
  return {};
}

tGbStore::tGbStore(tDbConn& db) : fdb(db) {
  auto lk = fdb.lock();
  fdb.exec(
      "CREATE TABLE IF NOT EXISTS GbPlatform ([Id] INTEGER PRIMARY KEY,[name] VARCHAR (100),[platformid] VARCHAR "
      "(20),[domain] VARCHAR (64),[ip] VARCHAR (15),[port] INTEGER,[transport] VARCHAR (3),[deviceid] VARCHAR "
      "(20),[pass] VARCHAR (64),[expires] INTEGER,[keepalive] INTEGER,[misscount] INTEGER,[charset] VARCHAR "
      "(8),[share] VARCHAR (16),[enabled] INTEGER);");
}

std::vector<tGbPlatform> tGbStore::platforms() {
  auto lk = fdb.lock();
  tDbStmt st(fdb,
             "select id,name,platformid,domain,ip,port,transport,deviceid,pass,expires,keepalive,misscount,charset,"
             "share,enabled from GbPlatform order by id");
  std::vector<tGbPlatform> out;
  while (st.step()) {
    tGbPlatform p;
    p.index = st.i32(0);
    p.name = st.str(1);
    p.platformId = st.str(2);
    p.domain = st.str(3);
    p.ip = st.str(4);
    const int64_t port = st.i64(5);
    p.port = port > 0 && port <= 65535 ? uint16_t(port) : 0;
    p.transport = gbTransportOf(st.str(6)).value_or(tGbTransport::Udp);
    p.deviceId = st.str(7);
    p.pass = st.str(8);
    p.expires = uint32_t(std::clamp<int64_t>(st.i64(9), 60, 86400));
    p.keepalive = uint32_t(std::clamp<int64_t>(st.i64(10), 5, 3600));
    p.missCount = uint32_t(std::clamp<int64_t>(st.i64(11), 1, 100));
    p.charset = gbCharsetOf(st.str(12)).value_or(tGbCharset::Gb2312);
    p.share = st.str(13);
    p.enabled = st.i64(14) != 0;
    out.push_back(std::move(p));
  }
  return out;
}

void tGbStore::add(tGbPlatform& p) {
  auto lk = fdb.lock();
  tDbStmt st(fdb,
             "INSERT INTO GbPlatform(name,platformid,domain,ip,port,transport,deviceid,pass,expires,keepalive,"
             "misscount,charset,share,enabled) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?);");
  st.text(1, p.name).text(2, p.platformId).text(3, p.domain).text(4, p.ip).bind(5, p.port);
  st.text(6, gbTransportName(p.transport)).text(7, p.deviceId).text(8, p.pass).bind(9, p.expires);
  st.bind(10, p.keepalive).bind(11, p.missCount).text(12, gbCharsetName(p.charset)).text(13, p.share);
  st.bind(14, p.enabled ? 1 : 0).run();
  p.index = static_cast<int32_t>(fdb.lastInsertRowid());
}

bool tGbStore::update(const tGbPlatform& p) {
  auto lk = fdb.lock();
  tDbStmt st(fdb,
             "UPDATE GbPlatform SET name=?,platformid=?,domain=?,ip=?,port=?,transport=?,deviceid=?,pass=?,expires=?,"
             "keepalive=?,misscount=?,charset=?,share=?,enabled=? WHERE id=?;");
  st.text(1, p.name).text(2, p.platformId).text(3, p.domain).text(4, p.ip).bind(5, p.port);
  st.text(6, gbTransportName(p.transport)).text(7, p.deviceId).text(8, p.pass).bind(9, p.expires);
  st.bind(10, p.keepalive).bind(11, p.missCount).text(12, gbCharsetName(p.charset)).text(13, p.share);
  st.bind(14, p.enabled ? 1 : 0).bind(15, p.index).run();
  return fdb.changes() > 0;
}

bool tGbStore::remove(int32_t index) {
  auto lk = fdb.lock();
  tDbStmt(fdb, "delete from GbPlatform where id=?").bind(1, index).run();
  return fdb.changes() > 0;
}

}  // namespace dozivo::gb
