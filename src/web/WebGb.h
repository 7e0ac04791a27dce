// The console's "国标级联" tab: the superior platforms of the national-
// standard cascade (GB/T 28181, table GbPlatform) with their registration
// state — listed, added, changed, enabled or disabled and deleted, each
// change applied to the running cascade at once — and what each is shared.
// The routes reach the GB module through tWebEnv::gb and its state through
// tWebEnv::gbStatus (null: the tab says the module is absent). Passwords
// only go in: no answer carries one.
//
// Threads: the routes run on the web io thread and hand the database work
// to the web worker.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ports/GbAdminPort.h"
#include "ports/GbStatusPort.h"
#include "web/WebRouter.h"

namespace dozivo::web {

inline constexpr size_t kGbFieldMax = 256;   // any field but the share; the module checks each
inline constexpr size_t kGbShareMax = 8192;  // the share field, as the module stores it
inline constexpr size_t kGbPassMax = 64;

// The add / edit form (name, platformid, domain, ip, port, transport,
// deviceid, pass, expires, keepalive, misscount, charset, share, enabled;
// id for edit) into e and pass. An empty domain is the platform id's first
// ten digits; empty numbers take the row's defaults. "" when the form may
// go to the module (which checks the row as a whole), else the page's
// message.
std::string parseGbForm(const std::map<std::string, std::string>& form, ports::tGbPlatformEntry& e, std::string& pass);

// A row id of the forms ("id"): a positive decimal; nullopt otherwise.
std::optional<int32_t> gbRowId(const std::string& text);

// {platforms:[{index,name,platformId,domain,ip,port,transport,deviceId,
// hasPassword,expires,keepalive,missCount,charset,share,enabled,
// registered,state,keepaliveMisses,lastKeepalive}]}: each row with its
// running state (state "" when its client does not run).
std::string gbPlatformsJson(const std::vector<ports::tGbPlatformEntry>& rows,
                            const std::vector<ports::tGbPlatformStatus>& states);
// One row alone, as an object of the list.
std::string gbPlatformJson(const ports::tGbPlatformEntry& row, const ports::tGbPlatformStatus* state);
// {states:[{index,name,platformId,address,registered,expires,state,
// keepaliveMisses,lastKeepalive}]}
std::string gbStatesJson(const std::vector<ports::tGbPlatformStatus>& states);

// The tab's routes: each needs the basic-settings right (block 0, right 0),
// as the "Sip级联" tab does.
std::span<const tWebRoute> gbRoutes();

}  // namespace dozivo::web
