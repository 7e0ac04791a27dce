#include "sources/CamSourceStore.h"

#include "core/Gbk.h"
#include "sources/RtspClientText.h"

namespace dozivo::sources {

namespace {
constexpr size_t kMaxName = 50;  // GBK bytes, as a device name in the tree
constexpr size_t kMaxUrl = 512;
constexpr size_t kMaxLogin = 64;

tCamSourceRow rowOf(tDbStmt& st) {
  tCamSourceRow r;
  r.id = st.num("Id");
  r.guid = dbGuidFrom(st.txt("guid"));
  r.name = gbkToUtf8(std::string(st.txt("name")));
  r.url = std::string(st.txt("url"));
  r.subUrl = std::string(st.txt("suburl"));
  r.user = gbkToUtf8(std::string(st.txt("user")));
  r.pass = gbkToUtf8(std::string(st.txt("pass")));
  r.transport = int(st.num("transport"));
  r.always = st.num("always") != 0;
  r.onvif = std::string(st.txt("onvif"));
  r.profiles = std::string(st.txt("profiles"));
  return r;
}

bool httpUrl(const std::string& u) {
  return u.starts_with("http://") || u.starts_with("https://");
}
}  // namespace

std::optional<int> transportOf(const std::string& text) {
  if (text == "tcp") return 0;
  if (text == "udp") return 1;
  if (text == "auto") return 2;
  return std::nullopt;
}

const char* transportText(int transport) {
  switch (transport) {
    case 1:
      return "udp";
    case 2:
      return "auto";
    default:
      return "tcp";
  }
}

std::string camRowProblem(const tCamSourceRow& r) {
  const std::string gbkName = utf8ToGbk(r.name);
  if (gbkName.empty()) return "名称不能为空。";
  if (gbkName.size() > kMaxName) return "名称过长(最多50字节)。";
  for (const std::string* u : {&r.url, &r.subUrl}) {
    if (u == &r.subUrl && u->empty()) continue;
    if (u->size() > kMaxUrl) return "地址过长。";
    const auto parsed = parseRtspUrl(*u);
    if (!parsed) return "地址不正确(应为 rtsp://主机[:端口]/路径)。";
    if (!parsed->user.empty() || !parsed->pass.empty()) return "地址中不能包含用户名或密码，请填在用户名和密码中。";
    for (const char c : *u)
      if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return "地址中不能有空格或控制字符。";
  }
  if (utf8ToGbk(r.user).size() > kMaxLogin || utf8ToGbk(r.pass).size() > kMaxLogin) return "用户名或密码过长。";
  // Names go into trees and log lines, logins and the ONVIF address into
  // request headers: no control bytes in any of them.
  for (const std::string* t : {&r.name, &r.user, &r.pass, &r.onvif})
    for (const char c : *t)
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return "名称、用户名、密码或ONVIF地址中不能有控制字符。";
  if (r.transport < 0 || r.transport > 2) return "传输方式应为 tcp、udp 或 auto。";
  if (!r.onvif.empty() && (!httpUrl(r.onvif) || r.onvif.size() > kMaxUrl)) return "ONVIF 地址不正确(应为 http://…)。";
  if (r.profiles.size() > 200) return "ONVIF 配置标识过长。";
  return {};
}

std::vector<tCamSourceRow> tCamSourceStore::list() {
  auto lk = fdb.lock();
  tDbStmt st(fdb, "select * from VDCamSource order by Id");
  std::vector<tCamSourceRow> out;
  while (st.step()) out.push_back(rowOf(st));
  return out;
}

std::optional<tCamSourceRow> tCamSourceStore::get(const tGUID& g) {
  auto lk = fdb.lock();
  tDbStmt st(fdb, "select * from VDCamSource where guid=?");
  st.guid(1, g);
  if (!st.step()) return std::nullopt;
  return rowOf(st);
}

void tCamSourceStore::add(tCamSourceRow& r) {
  auto lk = fdb.lock();
  tDbStmt st(fdb,
             "insert into VDCamSource(guid,name,url,suburl,user,pass,transport,always,onvif,profiles) "
             "values (?,?,?,?,?,?,?,?,?,?)");
  st.guid(1, r.guid).text(2, utf8ToGbk(r.name)).text(3, r.url).text(4, r.subUrl).text(5, utf8ToGbk(r.user));
  st.text(6, utf8ToGbk(r.pass)).bind(7, r.transport).bind(8, r.always ? 1 : 0).text(9, r.onvif).text(10, r.profiles);
  st.run();
  r.id = fdb.lastInsertRowid();
}

bool tCamSourceStore::update(const tCamSourceRow& r) {
  auto lk = fdb.lock();
  tDbStmt st(fdb,
             "update VDCamSource set name=?,url=?,suburl=?,user=?,pass=?,transport=?,always=?,onvif=?,profiles=? "
             "where guid=?");
  st.text(1, utf8ToGbk(r.name)).text(2, r.url).text(3, r.subUrl).text(4, utf8ToGbk(r.user)).text(5, utf8ToGbk(r.pass));
  st.bind(6, r.transport).bind(7, r.always ? 1 : 0).text(8, r.onvif).text(9, r.profiles).guid(10, r.guid);
  st.run();
  return fdb.changes() > 0;
}

bool tCamSourceStore::remove(const tGUID& g) {
  auto lk = fdb.lock();
  tDbStmt(fdb, "delete from VDCamSource where guid=?").guid(1, g).run();
  return fdb.changes() > 0;
}

}  // namespace dozivo::sources
