// The national-standard cascade's MANSCDP bodies (Application/MANSCDP+xml):
// the requests a superior platform sends (Query, Control) read into one
// flat record, and the documents we send (Keepalive, Catalog pages,
// DeviceInfo, DeviceStatus, DeviceControl answers) written from plain data.
//
// Texts inside the process are UTF-8; gbBodyBytes() turns a document into
// the platform's character set at the edge. Pure functions, any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dozivo::gb {

// Largest body we read or write (a Catalog page of 20 items is ~8 KiB).
inline constexpr size_t kMaxBodyBytes = 64 * 1024;
// Items in one Catalog answer message; the platform learns the total from SumNum.
inline constexpr size_t kCatalogPageItems = 20;

enum class tGbCharset : uint8_t { Gb2312, Utf8 };
// "GB2312" / "UTF-8" (either case, "GBK" counts as GB2312); nullopt otherwise.
std::optional<tGbCharset> gbCharsetOf(std::string_view name);
std::string_view gbCharsetName(tGbCharset c);

// A request body as read. `root` is the document element (Query, Control,
// Notify, Response); fields absent from the body stay empty.
struct tGbRequest {
  std::string root, cmdType, sn, deviceId;
  std::string ptzCmd, teleBoot, recordCmd, guardCmd, alarmCmd;  // DeviceControl
  std::string status, result;                                   // Notify / Response
  uint32_t sumNum = 0, listNum = 0;                             // Response (Catalog)
  std::vector<std::string> itemIds;                             // Response (Catalog)
};

// nullopt with the reason for a body that is not one MANSCDP document
// (too large, not XML, no CmdType, SN or DeviceID, an over-long field).
// The declared encoding is honoured for the ASCII fields we read; names
// and other texts are not needed from the platform.
std::optional<tGbRequest> parseGbBody(std::string_view body, std::string& why);

// One camera (or region) as a Catalog item.
struct tGbCatalogItem {
  std::string deviceId;  // 20 digits
  std::string name;      // UTF-8
  std::string parentId;  // the region's or this device's id
  std::string civilCode;
  bool online = true;
  bool region = false;  // a civil-code region or group (no channel of its own)
};

// What this device says about itself in DeviceInfo.
struct tGbDeviceFacts {
  std::string deviceId, name, manufacturer = "Dozivo", model = "forwarding server", firmware;
  size_t channels = 0;
};

// The documents we send (UTF-8, with the declaration of `cs`).
std::string gbKeepalive(uint32_t sn, std::string_view deviceId, tGbCharset cs);
// The Catalog answer in pages of at most pageItems, each carrying SumNum
// (all items) and its own DeviceList Num; one page with Num 0 when empty.
std::vector<std::string> gbCatalogPages(std::string_view sn, std::string_view deviceId,
                                        const std::vector<tGbCatalogItem>& items, tGbCharset cs,
                                        size_t pageItems = kCatalogPageItems);
std::string gbDeviceInfo(std::string_view sn, const tGbDeviceFacts& f, tGbCharset cs);
// online: the device (camera or this server) answers; deviceTime in
// "YYYY-MM-DDThh:mm:ss".
std::string gbDeviceStatus(std::string_view sn, std::string_view deviceId, bool online, std::string_view deviceTime,
                           tGbCharset cs);
// A Response with only a Result: OK, or ERROR with a reason text (a
// DeviceControl's answer, a query for a device we do not know).
std::string gbResult(std::string_view cmdType, std::string_view sn, std::string_view deviceId, bool ok,
                     std::string_view reason, tGbCharset cs);
// A Query of a platform (for the simulator): Catalog, DeviceInfo, DeviceStatus.
std::string gbQuery(std::string_view cmdType, uint32_t sn, std::string_view deviceId, tGbCharset cs);
// A DeviceControl with a PTZCmd (for the simulator).
std::string gbPtzControl(uint32_t sn, std::string_view deviceId, std::string_view ptzCmd, tGbCharset cs);

// The bytes on the wire: GB2312 through the GBK conversion, UTF-8 as is.
std::string gbBodyBytes(std::string_view utf8Doc, tGbCharset cs);

// A 20-digit id (the standard's coding: centre, industry, type, serial).
bool isGbId(std::string_view id);

}  // namespace dozivo::gb
