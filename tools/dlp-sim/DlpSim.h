// A big-screen (DLP) controller on loopback, written from the controller
// protocol: the four text dialects (CZ, KH, VP over TCP; xiaoniao over
// UDP), 60 windows with inputs and rectangles, replies with the tokens the
// dialect uses. Test knobs: split replies into pieces, stay silent for the
// next n commands. Every command received is kept in a transcript.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace dlpsim {

enum class tDialect { CZ = 0, KH = 1, VP = 2, XiaoNiao = 3 };
bool parseDialect(const std::string& s, tDialect& out);
const char* dialectName(tDialect d);

// One byte string as one transcript line: \r \n \\ and non-printables escaped.
std::string escape(const std::string& bytes);

class tDlpSim {
 public:
  struct tOptions {
    tDialect dialect = tDialect::CZ;
    int port = 0;  // 0: any free port
    int pixX = 1920, pixY = 1080;
    bool split = false;          // replies in three pieces, 30 ms apart
    std::string transcriptFile;  // also append each line there
  };
  explicit tDlpSim(tOptions o);
  ~tDlpSim();
  bool start();
  void stop();
  int port() const { return fport; }

  void muteNext(int n) { fmute.store(n); }
  void setSplit(bool on) { fsplit.store(on); }
  // "-- connect" per new connection (or new UDP peer), then one line per command.
  std::string transcript() const;
  std::vector<std::string> commands() const;
  int windowInput(int win) const;

 private:
  struct tWin {
    int input = 0;
    int left = 0, top = 0, right = 0, bottom = 0;
  };
  void run();
  // Cuts complete commands off buf.
  std::vector<std::string> cut(std::string& buf) const;
  std::string answer(const std::string& cmd);
  void record(const std::string& line);
  void reply(int fd, const std::string& bytes, const void* to, unsigned tolen);

  tOptions fo;
  int flisten = -1;
  int fport = 0;
  int fwake[2] = {-1, -1};
  std::thread fthread;
  std::atomic<int> fmute{0};
  std::atomic<bool> fsplit{false};
  mutable std::mutex flock;
  std::string ftranscript;
  std::vector<std::string> fcommands;
  tWin fwins[60];
  int fscene = -1;
};

}  // namespace dlpsim
