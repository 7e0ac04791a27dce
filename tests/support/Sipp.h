// sipp (the real SIP tester) running one scenario of tests/data as a
// platform on a loopback port, with its message, error and log traces in a
// folder of its own.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "support/Process.h"

namespace dztest {

class Sipp {
 public:
  ~Sipp() { fp.stop(std::chrono::seconds(10)); }
  // scenario: a file under tests/data; more: further sipp options.
  bool start(int port, const std::string& scenario, const std::vector<std::string>& more = {}) {
    std::vector<std::string> argv{"sipp",
                                  "-sf",
                                  testDataPath(scenario),
                                  "-i",
                                  "127.0.0.1",
                                  "-p",
                                  std::to_string(port),
                                  "-nostdin",
                                  "-trace_msg",
                                  "-message_file",
                                  fd.file("msgs.log"),
                                  "-trace_err",
                                  "-error_file",
                                  fd.file("err.log"),
                                  "-trace_logs",
                                  "-log_file",
                                  fd.file("logs.log")};
    argv.insert(argv.end(), more.begin(), more.end());
    return fp.start(argv, fd.file("out.txt"), fd.file("err.txt"));
  }
  std::string messages() const { return fd.read("msgs.log"); }
  std::string logs() const { return fd.read("logs.log"); }
  std::string errors() const { return fd.read("err.log") + fd.read("err.txt"); }

 private:
  TempDir fd{"dzsipp"};
  Process fp;
};

}  // namespace dztest
