// The browser console as other modules reach it: its pushed state is read
// again (a module's view changed).
#pragma once

namespace dozivo::ports {

class tConsoleWake {
 public:
  virtual ~tConsoleWake() = default;
  virtual void wake() = 0;  // any thread, does not block
};

}  // namespace dozivo::ports
