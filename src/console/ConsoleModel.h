// What the operator console shows: the running log box, notifications (the
// message boxes of a desktop program), the camera, alarm-input and
// alarm-output trees, and the SIP platforms' states.
// Mutated only on the message-loop thread; readers on other threads (the
// web console) take snapshots under the lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/LogLevel.h"
#include "core/wire/Command.h"

class tMessageLoop;
class tDeviceMan;
class tVdNodebase;
class tNatNvs;
class tNatNvsNodebase;
struct tRemoteCtrl;

// One row of a console tree. Texts are UTF-8.
struct tConsoleRow {
  std::string text;
  int image = 1;  // 1 server or device with several channels, 2 channel on-line, 4 off-line, 0 device off-line
  bool enabled = true;
  // Camera tree: 录像状态, 移动侦测, 遮挡报警, 视频丢失; alarm trees: 状态.
  std::vector<std::string> cols;
  std::weak_ptr<tVdNodebase> node;
  std::vector<tConsoleRow> children;
  // Camera tree, a row of one channel (or of a device's only channel): its
  // VDID (live view, the recording search).
  std::string vdid;
};

// How one superior SIP platform stands ("Sip级联" tab), by its RIZurUp row id.
struct tConsoleSipState {
  int32_t index = 0;
  bool registered = false;
  std::string text;  // "在线", or "离线" with the reason
};

class tConsoleModel {
 public:
  static constexpr size_t kLogBoxClearAbove = 500;  // box never holds more than 501 lines
  static constexpr size_t kMaxNotifications = 200;

  // Registers the handlers this model serves on the loop (WM_APPMSG).
  void attach(tMessageLoop& loop);
  // Registers the device-tree events (WM_CLIENTCMD, WM_UpdateDevState,
  // WM_StateMain). onAllLoaded runs on the loop each time the load check
  // reports every tree loaded.
  void attachDevices(tMessageLoop& loop, tDeviceMan& man, std::function<void()> onAllLoaded = {});

  // Loop thread: a log line for the box (a bare text is info).
  void appendLogLine(tLogLine line);
  void appendLogLine(std::string line) { appendLogLine(tLogLine{tLogLevel::Info, std::move(line)}); }
  // Loop thread: an operator-facing message (message box of the original).
  void notify(std::string text);

  // Loop thread: tree events.
  void addNode(const std::shared_ptr<tNatNvsNodebase>& node);
  // A deleted node: its rows leave the three trees.
  void removeNode(const std::shared_ptr<tNatNvsNodebase>& node);
  void fillNvs(const std::shared_ptr<tNatNvs>& nvs);
  void updateDevState(const std::shared_ptr<tVdNodebase>& node, int64_t lost);
  // Loop thread: a channel's new name (UTF-8) on its camera-tree row; a
  // device with one channel keeps the device's name on its row.
  void renameChannel(const tVdNodebase* port, std::string text);

  std::vector<tLogLine> logBox() const;
  std::vector<std::string> notifications() const;
  uint64_t logSerial() const;
  std::vector<tConsoleRow> camTree() const;
  std::vector<tConsoleRow> inTree() const;
  std::vector<tConsoleRow> outTree() const;

  // Loop thread: a platform's state changed. Any thread: the states so far.
  void setSipState(tConsoleSipState s);
  std::vector<tConsoleSipState> sipStates() const;

  // Any thread: counts every change of what the console shows (log box,
  // notifications, trees), so a reader knows whether its copy is current.
  uint64_t version() const { return fversion.load(std::memory_order_acquire); }
  // Any thread: onChange runs on the loop thread after each change, outside
  // the model's lock. It must not block (the web console only posts a
  // wake-up). An empty function unsubscribes; once this returns, the old
  // subscriber is not running and is never called again.
  void setOnChange(std::function<void()> onChange);

  // Column texts.
  static std::string flagText(uint8_t v);         // 1 开启, 2 报警, else 未开启
  static std::string inputStateText(uint8_t v);   // 15/17 布防开启, 16 报警触发, else 布防关闭
  static std::string outputStateText(uint8_t v);  // 19 正在输出, else 正常

 private:
  // Debug builds: the mutators run on the loop they are attached to.
  void onLoop() const;
  void onClientCmd(int64_t wparam, const std::shared_ptr<tVdNodebase>& node);
  tConsoleRow* findTop(std::vector<tConsoleRow>& tree, const tVdNodebase* node);
  void setDevState(const tVdNodebase& node, int64_t lost);
  void applyState(const tRemoteCtrl& c, const std::shared_ptr<tVdNodebase>& node);
  // Loop thread, outside fmu: counts the change and tells the subscriber.
  void changed();

  mutable std::mutex fmu;
  std::vector<tLogLine> flogBox;
  std::vector<std::string> fnotes;
  uint64_t fserial = 0;
  std::vector<tConsoleRow> fcam, fin, fout;
  std::vector<tConsoleSipState> fsip;
  tDeviceMan* fman = nullptr;
  std::function<void()> fonAllLoaded;
  const tMessageLoop* floop = nullptr;
  std::atomic<uint64_t> fversion{0};
  std::mutex fsubMu;  // guards fonChange and is held while it runs
  std::function<void()> fonChange;
};
