#include "console/ConsoleModel.h"

#include <any>

#include "core/AppBase.h"
#include "core/MessageLoop.h"
#include "core/VDDefs.h"

void tConsoleModel::attach(tMessageLoop& loop) {
  loop.setHandler(WM_APPMSG, [this](tLoopMsg& m) {
    if (auto* s = std::any_cast<std::string>(&m.payload)) appendLogLine(std::move(*s));
  });
}

void tConsoleModel::appendLogLine(std::string line) {
  std::lock_guard lk(fmu);
  if (flogBox.size() > kLogBoxClearAbove) flogBox.clear();
  flogBox.push_back(std::move(line));
  ++fserial;
}

void tConsoleModel::notify(std::string text) {
  AddLogText(text, false);
  std::lock_guard lk(fmu);
  if (fnotes.size() >= kMaxNotifications) fnotes.erase(fnotes.begin());
  fnotes.push_back(std::move(text));
}

std::vector<std::string> tConsoleModel::logBox() const {
  std::lock_guard lk(fmu);
  return flogBox;
}

std::vector<std::string> tConsoleModel::notifications() const {
  std::lock_guard lk(fmu);
  return fnotes;
}

uint64_t tConsoleModel::logSerial() const {
  std::lock_guard lk(fmu);
  return fserial;
}
