/*
 * Keeps the registered devices and their last catalogs in two SQLite-style tables through tDbConn,
 * and converts statuses, transports and GUIDs between their in-memory and stored text forms.
 * tGbDevStore's reads and its put take the connection's lock; remove and setChannels run inside a
 * transaction. Every statement is built from the shared column list kColumns, and rowOf reads the
 * columns back in that same order. A row read back with an unknown status, transport or malformed
 * GUID gets a default value instead of failing. gbDevRowProblem is the check a row should pass
 * before put.
 */
#include "gb28181/GbDevStore.h"

#include <openssl/rand.h>

#include <cctype>

#include "gb28181/GbManscdp.h"

namespace dozivo::gb {

// Pending, and any value not listed in the switch, is stored as "pending".
std::string_view gbDevStatusName(tGbDevStatus s) {
  switch (s) {
    case tGbDevStatus::Accepted:
      return "accepted";
    case tGbDevStatus::Refused:
      return "refused";
    case tGbDevStatus::Pending:
      break;
  }
  return "pending";
}

// Only the exact lowercase names match; rowOf turns the nullopt for any other text into the
// default status.
std::optional<tGbDevStatus> gbDevStatusOf(std::string_view name) {
  if (name == "pending") return tGbDevStatus::Pending;
  if (name == "accepted") return tGbDevStatus::Accepted;
  if (name == "refused") return tGbDevStatus::Refused;
  return std::nullopt;
}

std::string_view gbDevTransportName(tGbDevTransport t) {
  switch (t) {
    case tGbDevTransport::TcpPassive:
      return "tcp-passive";
    case tGbDevTransport::TcpActive:
      return "tcp-active";
    case tGbDevTransport::Udp:
      break;
  }
  return "udp";
}

std::optional<tGbDevTransport> gbDevTransportOf(std::string_view name) {
  if (name == "udp") return tGbDevTransport::Udp;
  if (name == "tcp-passive") return tGbDevTransport::TcpPassive;
  if (name == "tcp-active") return tGbDevTransport::TcpActive;
  return std::nullopt;
}

// Takes 16 bytes from OpenSSL's RAND_bytes, sets the UUID version and variant bits, and hands
// selfStringToGUID 32 uppercase hex digits; on failure it returns false before touching g.
bool gbNewGuid(tGUID& g) {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) return false;
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  // The top two bits become 10, the variant bits of a random UUID.
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string hex;
  for (const unsigned char v : b) {
    hex += kHex[v >> 4];
    hex += kHex[v & 0x0F];
  }
  selfStringToGUID(hex, g);
  return true;
}

// Checks run in order and the first one that fails gives the reason; an empty string means the row
// may be stored.
std::string gbDevRowProblem(const tGbDevRow& r) {
  if (!isGbId(r.deviceId)) return "the device id must be 20 digits";
  if (r.name.size() > 100) return "the name is longer than 100 bytes";
  if (r.pass.size() > 64) return "the password is longer than 64 bytes";
  // Only a password that starts with "{" is held to the HA1 form: "{" plus 32 hex digits plus "}",
  // 34 bytes in all; "{abc}" is refused, while a clear password such as "abc{" passes.
  if (!r.pass.empty() && r.pass.front() == '{') {
    bool ha1 = r.pass.size() == 34 && r.pass.back() == '}';
    for (size_t i = 1; ha1 && i < 33; ++i) ha1 = std::isxdigit(static_cast<unsigned char>(r.pass[i])) != 0;
    if (!ha1) return "a stored HA1 is \"{\" + 32 hex digits + \"}\"";
  }
  return {};
}

// Both tables are created only if missing; channels are keyed by (deviceid, itemid), so one item
// id appears once per device.
tGbDevStore::tGbDevStore(tDbConn& db) : fdb(db) {
  auto lk = fdb.lock();
  fdb.exec(
      "CREATE TABLE IF NOT EXISTS GbDevice ([deviceid] VARCHAR (20) PRIMARY KEY,[name] VARCHAR (100),[status] "
      "VARCHAR (10),[pass] VARCHAR (64),[transport] VARCHAR (12),[guid] VARCHAR (32),[manufacturer] VARCHAR "
      "(128),[model] VARCHAR (128),[firmware] VARCHAR (128),[address] VARCHAR (32));");
  fdb.exec(
      "CREATE TABLE IF NOT EXISTS GbDeviceChannel ([deviceid] VARCHAR (20),[itemid] VARCHAR (64),[name] VARCHAR "
      "(128),[parentid] VARCHAR (64),[grp] INTEGER,[online] INTEGER,[ptz] INTEGER,PRIMARY KEY (deviceid,itemid));");
}

namespace {

// The column indexes follow the order of kColumns; changing one means changing the other.
tGbDevRow rowOf(const tDbStmt& st) {
  tGbDevRow r;
  r.deviceId = st.str(0);
  r.name = st.str(1);
  r.status = gbDevStatusOf(st.str(2)).value_or(tGbDevStatus::Pending);
  r.pass = st.str(3);
  r.transport = gbDevTransportOf(st.str(4)).value_or(tGbDevTransport::Udp);
  // The GUID is taken only when it is exactly 32 hex digits; put stores an empty string for a row
  // without one, and that fails this check, so hasGuid stays false.
  const std::string_view g = st.str(5);
  bool hex = g.size() == 32;
  for (size_t i = 0; hex && i < g.size(); ++i) hex = std::isxdigit(static_cast<unsigned char>(g[i])) != 0;
  if (hex) {
    selfStringToGUID(g, r.guid);
    r.hasGuid = true;
  }
  r.manufacturer = st.str(6);
  r.model = st.str(7);
  r.firmware = st.str(8);
  r.address = st.str(9);
  return r;
}

// Shared by the selects and the insert, so the ten placeholders in put bind in this order.
constexpr const char* kColumns = "deviceid,name,status,pass,transport,guid,manufacturer,model,firmware,address";

}  // namespace

std::vector<tGbDevRow> tGbDevStore::devices() {
  auto lk = fdb.lock();
  tDbStmt st(fdb, (std::string("select ") + kColumns + " from GbDevice order by deviceid").c_str());
  std::vector<tGbDevRow> out;
  while (st.step()) out.push_back(rowOf(st));
  return out;
}

std::optional<tGbDevRow> tGbDevStore::device(std::string_view deviceId) {
  auto lk = fdb.lock();
  tDbStmt st(fdb, (std::string("select ") + kColumns + " from GbDevice where deviceid=?").c_str());
  st.text(1, deviceId);
  if (!st.step()) return std::nullopt;
  return rowOf(st);
}

// INSERT OR REPLACE on the deviceid key overwrites every column of an existing row, so the caller
// must pass the whole row.
void tGbDevStore::put(const tGbDevRow& r) {
  auto lk = fdb.lock();
  tDbStmt st(fdb,
             (std::string("INSERT OR REPLACE INTO GbDevice(") + kColumns + ") VALUES (?,?,?,?,?,?,?,?,?,?);").c_str());
  st.text(1, r.deviceId).text(2, r.name).text(3, gbDevStatusName(r.status)).text(4, r.pass);
  st.text(5, gbDevTransportName(r.transport)).text(6, r.hasGuid ? selfGUIDToString(r.guid) : std::string());
  st.text(7, r.manufacturer).text(8, r.model).text(9, r.firmware).text(10, r.address).run();
}

// The channel rows go first, inside the same transaction as the device row, so no catalog outlives
// its device.
bool tGbDevStore::remove(std::string_view deviceId) {
  auto tr = fdb.BeginTransaction();
  tDbStmt(fdb, "delete from GbDeviceChannel where deviceid=?").text(1, deviceId).run();
  tDbStmt(fdb, "delete from GbDevice where deviceid=?").text(1, deviceId).run();
  // Read right after the GbDevice delete, so the count reflects that statement and not the channel
  // rows.
  const bool gone = fdb.changes() > 0;
  tr.Commite();
  return gone;
}

std::vector<tGbChannelRow> tGbDevStore::channels(std::string_view deviceId) {
  auto lk = fdb.lock();
  tDbStmt st(fdb, "select itemid,name,parentid,grp,online,ptz from GbDeviceChannel where deviceid=? order by itemid");
  st.text(1, deviceId);
  std::vector<tGbChannelRow> out;
  while (st.step()) {
    tGbChannelRow c;
    c.itemId = st.str(0);
    c.name = st.str(1);
    c.parentId = st.str(2);
    c.group = st.i64(3) != 0;
    c.online = st.i64(4) != 0;
    c.ptz = st.i64(5) != 0;
    out.push_back(std::move(c));
  }
  return out;
}

// Deletes the old catalog and inserts the new one in one transaction; an empty vector leaves the
// device with no channels.
void tGbDevStore::setChannels(std::string_view deviceId, const std::vector<tGbChannelRow>& rows) {
  auto tr = fdb.BeginTransaction();
  tDbStmt(fdb, "delete from GbDeviceChannel where deviceid=?").text(1, deviceId).run();
  tDbStmt st(fdb,
             "INSERT OR REPLACE INTO GbDeviceChannel(deviceid,itemid,name,parentid,grp,online,ptz) VALUES "
             "(?,?,?,?,?,?,?);");
  for (const auto& c : rows) {
    // The prepared statement is reset and reused for each row instead of being built again.
    st.reset();
    st.text(1, deviceId).text(2, c.itemId).text(3, c.name).text(4, c.parentId);
    st.bind(5, c.group ? 1 : 0).bind(6, c.online ? 1 : 0).bind(7, c.ptz ? 1 : 0).run();
  }
  tr.Commite();
}

}  // namespace dozivo::gb
