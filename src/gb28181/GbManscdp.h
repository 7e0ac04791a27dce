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
#include <utility>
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
  std::string startTime, endTime, type;                         // Query RecordInfo
  std::string configType;                                       // Query ConfigDownload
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
  // In a catalog notification: ON, OFF, ADD, DEL or UPDATE (empty in a
  // query's answer). ON, OFF and DEL items carry only the id.
  std::string event;
  bool operator==(const tGbCatalogItem&) const = default;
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

// --- Recordings, alarms, catalog changes, presets, configuration ---------

// Items in one RecordInfo answer message.
inline constexpr size_t kRecordPageItems = 20;

// "YYYY-MM-DDThh:mm:ss" (local time, as the standard writes it) to our
// date-time value and back; nullopt for anything else or a date out of range.
std::optional<double> gbTimeValue(std::string_view text);
std::string gbTimeText(double dt);

// The standard's recording types and the device's search codes (255: all,
// 2 manual, 4 alarm, 16 scheduled); nullopt for an unknown type.
std::optional<uint8_t> gbRecordTypeCode(std::string_view type);  // "" counts as all
std::string_view gbRecordTypeName(uint8_t code);

// One recording of a camera.
struct tGbRecordItem {
  std::string deviceId, name, filePath, address;
  std::string startTime, endTime;  // gbTimeText
  std::string type = "all";        // time, alarm, manual or all
};
// The RecordInfo answer in pages of at most pageItems, each with SumNum (all
// items) and its RecordList Num; one page with SumNum 0 and no list when
// nothing was found.
std::vector<std::string> gbRecordInfoPages(std::string_view sn, std::string_view deviceId, std::string_view name,
                                           const std::vector<tGbRecordItem>& items, tGbCharset cs,
                                           size_t pageItems = kRecordPageItems);

// An alarm of a channel as Notify/Alarm. method: 2 device alarm, 5 video
// alarm; alarmType 0: none given (Info left out).
struct tGbAlarm {
  std::string deviceId;
  int priority = 4;  // 1 (most urgent) .. 4
  int method = 2;
  std::string time;  // gbTimeText
  std::string description;
  int alarmType = 0;
};
std::string gbAlarmNotify(uint32_t sn, const tGbAlarm& a, tGbCharset cs);
// Notify/MediaStatus: a playback of channel deviceId reached its end
// (NotifyType 121).
std::string gbMediaStatusEnd(uint32_t sn, std::string_view deviceId, tGbCharset cs);

// Catalog changes as Notify/Catalog documents (items with their event),
// paged like the Catalog answer.
std::vector<std::string> gbCatalogNotifyPages(uint32_t sn, std::string_view deviceId,
                                              const std::vector<tGbCatalogItem>& items, tGbCharset cs,
                                              size_t pageItems = kCatalogPageItems);
// What changed between two catalogs: DEL for ids gone, ADD for new ones,
// ON/OFF for a channel whose state alone changed, UPDATE for any other
// change; in the order of `now`, the deletions first.
std::vector<tGbCatalogItem> gbCatalogChanges(const std::vector<tGbCatalogItem>& before,
                                             const std::vector<tGbCatalogItem>& now);

// The PresetQuery answer: (preset index, name) pairs, possibly none.
std::string gbPresetList(std::string_view sn, std::string_view deviceId,
                         const std::vector<std::pair<uint32_t, std::string>>& presets, tGbCharset cs);

// The ConfigDownload answer with BasicParam (never a password).
struct tGbBasicParam {
  std::string name, deviceId, serverId, serverIp, domain;
  uint16_t serverPort = 0;
  uint32_t expiration = 0, heartBeatInterval = 0, heartBeatCount = 0;
};
std::string gbConfigBasic(std::string_view sn, const tGbBasicParam& p, tGbCharset cs);

// The bytes on the wire: GB2312 through the GBK conversion, UTF-8 as is.
std::string gbBodyBytes(std::string_view utf8Doc, tGbCharset cs);

// --- What a device answers (the server's side: devices register with us) --

// One item of a device's Catalog answer or notification; texts UTF-8.
struct tGbDeviceItem {
  std::string deviceId, name, parentId, civilCode, manufacturer, model;
  // Notifications: ON, OFF, ADD, DEL, UPDATE, VLOST, DEFECT (as sent, upper case).
  std::string event;
  bool parental = false;  // Parental 1: it has items below it
  bool online = true;     // Status ON (absent counts as on-line; anything else is off-line)
  uint8_t ptzType = 0;    // Info/PTZType: 1 dome, 2 half dome, 3 fixed, 4 remote-controlled; 0 not said
  bool operator==(const tGbDeviceItem&) const = default;
};

// One recording of a device's RecordInfo answer; times "YYYY-MM-DDThh:mm:ss".
struct tGbDeviceRecord {
  std::string name, filePath, startTime, endTime;
  uint64_t fileSize = 0;
  bool operator==(const tGbDeviceRecord&) const = default;
};

// Items read from one message at most; further items are dropped.
inline constexpr size_t kMaxItemsPerMessage = 256;
// Longest name kept (bytes of UTF-8, cut at a character boundary).
inline constexpr size_t kMaxItemName = 128;

// A Response or Notify of a device as read: a Catalog page (its items),
// a DeviceInfo answer (its facts), a Keepalive, a DeviceControl's result.
struct tGbDeviceAnswer {
  std::string root, cmdType, sn, deviceId, result, status;
  uint32_t sumNum = 0;                                    // Catalog: items in all pages
  std::vector<tGbDeviceItem> items;                       // this page's, at most kMaxItemsPerMessage
  std::vector<tGbDeviceRecord> records;                   // RecordInfo: this page's, times readable
  size_t itemsDropped = 0;                                // over the bound, or with an unusable id
  std::string deviceName, manufacturer, model, firmware;  // DeviceInfo
  uint32_t channels = 0;                                  // DeviceInfo Channel
};

// nullopt with the reason for a body that is not one MANSCDP document (too
// large, not XML, no CmdType or DeviceID). The body is GB2312 when its
// declaration says GB2312/GBK/GB18030 or its bytes are not UTF-8; names come
// back as UTF-8. An item whose DeviceID is empty or over-long is dropped and
// counted; over-long names are cut.
std::optional<tGbDeviceAnswer> parseGbDeviceAnswer(std::string_view body, std::string& why);

// The Query RecordInfo we send a device for one channel (every type).
std::string gbRecordInfoQuery(uint32_t sn, std::string_view channelId, std::string_view startTime,
                              std::string_view endTime, tGbCharset cs);

// A 20-digit id (the standard's coding: centre, industry, type, serial).
bool isGbId(std::string_view id);

}  // namespace dozivo::gb
