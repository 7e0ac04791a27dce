// The console's "Sip级联" tab: the superior platforms (RIZurUp rows, never
// their passwords) with their live state, adding and deleting rows, and the
// SIP message echo. The routes reach the process through tWebEnv.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "sip/SipRow.h"
#include "web/WebRouter.h"

class tConsoleModel;

namespace dozivo::web {

// One RIZurUp row as the tab lists it (UTF-8; no password).
struct tWebSipRow {
  int32_t index = 0;
  std::string name, ip, sipId, user;
  uint32_t port = 0, localport = 0;
};

// The add form (name, ip, port, sipid, localport, user, pass) into entry,
// checked as the entry dialog checks it. "" when it may be stored, else the
// page's message ("信息填充不完整，请重新输入！" for an empty field).
std::string parseSipForm(const std::map<std::string, std::string>& form, dozivo::sip::tSipEntry& entry);

// "ids=3,5,8" of the delete form: at most kMaxSipDelete row ids, each a
// positive decimal. False when malformed or empty.
inline constexpr size_t kMaxSipDelete = 1000;
bool parseSipIds(const std::map<std::string, std::string>& form, std::vector<int32_t>& ids);

// {rows:[{index,name,ip,port,sipId,user,localport}], echo}; extra is spliced
// in as more members (",\"text\":...") when not empty.
std::string sipRowsJson(const std::vector<tWebSipRow>& rows, bool echo, const std::string& extra = "");

// The catalog push ("推目录") as the tab shows it.
struct tWebSipPush {
  bool running = false;
  int32_t index = -1;  // the platform row being pushed to
  size_t sent = 0, total = 0;
  std::string text;  // the last outcome
};
// {running, index, sent, total, text}; extra as in sipRowsJson.
std::string sipPushJson(const tWebSipPush& p, const std::string& extra = "");

// One running media session as the tab lists it.
struct tWebSipMedia {
  int32_t index = 0;  // the platform's row id
  std::string camera, dest, callId;
  uint64_t packets = 0, bytes = 0;
  int64_t rtcpAgeMs = 0;  // since the platform's last RTCP datagram
};
// {sessions:[{index,camera,dest,callId,packets,bytes,rtcpAge}]}, rtcpAge in
// whole seconds; at most kMaxSipMediaRows rows.
inline constexpr size_t kMaxSipMediaRows = 2000;
std::string sipMediaJson(const std::vector<tWebSipMedia>& sessions);

// The tab's routes (list, add, delete, echo, catalog push, test alarm, media
// sessions): each needs the basic-settings right (block 0, right 0).
std::span<const tWebRoute> sipRoutes();

// The tab's part of the pushed state: {absent, echo, states:[{index,on,text}]}.
std::string sipStateJson(bool present, bool echo, const tConsoleModel* console);

}  // namespace dozivo::web
