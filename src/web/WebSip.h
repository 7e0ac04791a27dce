// The console's "Sip级联" tab: the superior platforms (RIZurUp rows, never
// their passwords) with their live state, adding and deleting rows, and the
// SIP message echo. The routes reach the cascade through tWebEnv::sip.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "ports/SipConsolePort.h"
#include "ports/SipIdPort.h"
#include "web/WebRouter.h"

class tConsoleModel;

namespace dozivo::web {

// One RIZurUp row as the tab lists it (UTF-8; no password).
using tWebSipRow = ports::tSipPlatformRow;

// The add form (name, ip, port, sipid, localport, user, pass) into entry,
// checked by the SIP side (sip.entryProblem) as the entry dialog checks it.
// "" when it may be stored, else the page's message ("信息填充不完整，请重新
// 输入！" for an empty field).
std::string parseSipForm(const std::map<std::string, std::string>& form, const ports::tSipConsolePort& sip,
                         ports::tSipPlatformEntry& entry);

// "ids=3,5,8" of the delete form: at most kMaxSipDelete row ids, each a
// positive decimal. False when malformed or empty.
inline constexpr size_t kMaxSipDelete = 1000;
bool parseSipIds(const std::map<std::string, std::string>& form, std::vector<int32_t>& ids);

// {rows:[{index,name,ip,port,sipId,user,localport}], echo}; extra is spliced
// in as more members (",\"text\":...") when not empty.
std::string sipRowsJson(const std::vector<tWebSipRow>& rows, bool echo, const std::string& extra = "");

// The catalog push ("推目录") as the tab shows it.
using tWebSipPush = ports::tSipPushState;
// {running, index, sent, total, text}; extra as in sipRowsJson.
std::string sipPushJson(const tWebSipPush& p, const std::string& extra = "");

// One running media session as the tab lists it.
using tWebSipMedia = ports::tSipMediaRow;
// {sessions:[{index,camera,dest,callId,packets,bytes,rtcpAge}]}, rtcpAge in
// whole seconds; at most kMaxSipMediaRows rows.
inline constexpr size_t kMaxSipMediaRows = 2000;
std::string sipMediaJson(const std::vector<tWebSipMedia>& sessions);

// The SIP-id page: {total, offset, withSipId, rows:[{vdid,name,sipId,source}],
// checkTotal, checkMissing, check:[{name,vdid,sipId}]}.
std::string sipIdPageJson(const ports::tSipIdPage& p);
// The catalog mode: {configured, inUse, cameras, withSipId[, text]}.
std::string catalogModeJson(const ports::tCatalogMode& m, const std::string& text = "");

// The tab's routes (list, add, delete, echo, catalog push, test alarm, media
// sessions): each needs the basic-settings right (block 0, right 0).
std::span<const tWebRoute> sipRoutes();

// The tab's part of the pushed state: {absent, echo, states:[{index,on,text}]}.
std::string sipStateJson(bool present, bool echo, const tConsoleModel* console);

}  // namespace dozivo::web
