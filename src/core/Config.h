// The configuration of the process: Dozivo.ini read once at start into one
// typed value, which is immutable from then on and reaches each module as
// its own block. A module declares its block in a header of its own
// (ClientConfig.h, SipConfig.h, ...); the list of the blocks a build reads
// is the schema the composition root passes to readConfig.
//
// Every key is declared once, in the keys() of its block: the member (with
// its default) and one line that names the key and its rule. The same
// declaration drives reading (readConfig), printing (printConfig, for
// `dozivo --print-config`) and the tests, so adding a key is one member and
// one keys() line, plus its use.
//
// Member names are the key names, so a key can be found from the file.
#pragma once

#include <any>
#include <cstdint>
#include <string>
#include <vector>

class tIniFile;

// How a value that is present but unusable is treated.
// Port keys (integer, decimal, port, portPair) outside 0..65535 and bind
// addresses (address) that are not IPv4 text stop the start: a listener is
// never opened on another port or wider than the operator asked.
enum class tBadValue : uint8_t {
  Default,  // not a number or out of range: the default
  Clamp,    // out of range: the nearest bound (not a number: the default)
  Exit,     // the process does not start (exit status 2, message names the key)
};

// Start-up, threads and the application object.
struct tAppConfig {
  static constexpr const char* kTitle = "process";
  std::string name = "Corvane";  // instance name: single-instance lock and title
  std::string Localip;           // announced address; default: the host's first IPv4
  int nCpuThread = 0;            // completion workers = 2 x value + 2; default: processors
  // Waiting period before the second start-up stage (seconds).
  int WaitSeconds = 60;
  // Initial password of the default user "888888" (a secret: never printed).
  std::string DefaultPassword;
  // Size cap of DozivoLog.txt in MiB: beyond it the file rolls over to
  // DozivoLog.txt.1 (the older ones move up a number) and a new one is started.
  int LogMaxMB = 64;
  // Earlier log files kept, DozivoLog.txt.1 (newest) to .<LogKeep>, on a
  // roll-over and at start; 0: none.
  int LogKeep = 5;
  // Lowest level written: error | warn | info | debug (an unknown word: info,
  // with a warning at start).
  std::string LogLevel = "info";
  // 1: every log line goes to stderr too (a service manager's journal).
  bool LogToStderr = false;

  template <class V>
  void keys(V& v) {
    v.text("name", name);
    v.text("Localip", Localip);
    v.integer("nCpuThread", nCpuThread, 1, 256, tBadValue::Default);
    v.integer("WaitSeconds", WaitSeconds, 1, 86400, tBadValue::Clamp);
    v.secret("DefaultPassword", DefaultPassword);
    v.integer("LogMaxMB", LogMaxMB, 1, 4096, tBadValue::Clamp);
    v.integer("LogKeep", LogKeep, 0, 99, tBadValue::Clamp);
    v.text("LogLevel", LogLevel);
    v.flag("LogToStderr", LogToStderr);
  }
};

// Reads a block's keys from section [Dozivo] (every method: a missing key
// keeps the member's default).
class tIniReader {
 public:
  explicit tIniReader(const tIniFile& ini) : fini(ini) {}
  void text(const char* key, std::string& v);
  void secret(const char* key, std::string& v);
  void list(const char* key, std::vector<std::string>& v);
  // "a|b": taken only when the value splits into at least two parts.
  void pair(const char* key, std::string& a, std::string& b);
  void integer(const char* key, int& v, int lo, int hi, tBadValue bad);
  void flag(const char* key, bool& v);
  void byte(const char* key, uint8_t& v);
  // A strict decimal text within lo..hi: anything else stops the start.
  void decimal(const char* key, int& v, bool emptyIsZero, int lo = INT32_MIN, int hi = INT32_MAX);
  // A port kept as text: empty (not used) or a decimal 0..65535.
  void port(const char* key, std::string& v);
  // "port|published port", both checked like port.
  void portPair(const char* key, std::string& a, std::string& b);
  // A local IPv4 address to bind; empty: every address.
  void address(const char* key, std::string& v);

 private:
  [[noreturn]] void fail(const char* key, const std::string& why) const;
  const tIniFile& fini;
};

// Writes a block as Dozivo.ini lines.
class tIniPrinter {
 public:
  std::string out;

  void text(const char* key, const std::string& v) { line(key, v); }
  void secret(const char* key, const std::string& v) { line(key, v.empty() ? "" : "********"); }
  void list(const char* key, const std::vector<std::string>& v);
  void pair(const char* key, const std::string& a, const std::string& b) {
    line(key, a.empty() && b.empty() ? "" : a + "|" + b);
  }
  void integer(const char* key, int v, int, int, tBadValue) { line(key, std::to_string(v)); }
  void flag(const char* key, bool v) { line(key, v ? "1" : "0"); }
  void byte(const char* key, uint8_t v) { line(key, std::to_string(v)); }
  void decimal(const char* key, int v, bool, int = 0, int = 0) { line(key, std::to_string(v)); }
  void port(const char* key, const std::string& v) { line(key, v); }
  void portPair(const char* key, const std::string& a, const std::string& b) { pair(key, a, b); }
  void address(const char* key, const std::string& v) { line(key, v); }

 private:
  void line(const char* key, const std::string& v);
};

// The whole of Dozivo.ini, section [Dozivo]: the process's own block and
// the blocks of the modules in the schema it was read with.
class tConfig {
 public:
  tAppConfig app;

  // A module's block: as read, or its defaults when the configuration was
  // read without it.
  template <class B>
  const B& get() const {
    for (const std::any& b : fblocks)
      if (const B* p = std::any_cast<B>(&b)) return *p;
    static const B kDefaults{};
    return kDefaults;
  }
  // The block to fill or change (the reader, tests); added with its
  // defaults when absent.
  template <class B>
  B& edit() {
    for (std::any& b : fblocks)
      if (B* p = std::any_cast<B>(&b)) return *p;
    return *std::any_cast<B>(&fblocks.emplace_back(B{}));
  }

 private:
  std::vector<std::any> fblocks;
};

// One block of the schema: its title and how it is read and printed.
struct tConfigBlockKind {
  const char* title;
  void (*read)(tIniReader& r, tConfig& c);
  void (*print)(tIniPrinter& p, const tConfig& c);
};

// The schema entry of a block type B: a struct with kTitle and keys(V&),
// and optionally check() (throws tIniError when keys do not fit together).
template <class B>
tConfigBlockKind configBlock() {
  return {B::kTitle,
          [](tIniReader& r, tConfig& c) {
            B& b = c.edit<B>();
            b.keys(r);
            if constexpr (requires { b.check(); }) b.check();
          },
          [](tIniPrinter& p, const tConfig& c) {
            B b = c.get<B>();  // keys() takes its members by reference
            b.keys(p);
          }};
}

using tConfigSchema = std::vector<tConfigBlockKind>;

// Reads section Dozivo with every key's default: the process block, then
// the schema's blocks in order. Host-dependent defaults (Localip,
// nCpuThread) are filled first. Throws tIniError for a key whose rule is
// Exit (the message names key and value).
tConfig readConfig(const tIniFile& ini, const tConfigSchema& schema);

// The effective configuration as Dozivo.ini text, one block per section
// comment in schema order; secrets are masked.
std::string printConfig(const tConfig& cfg, const tConfigSchema& schema);

// The keys whose value differs between two printConfig texts (what runs,
// what the file holds now), in the order of `saved`, as "Key: old → new";
// a key only one text has counts as changed. Secrets are compared masked.
std::vector<std::string> changedKeys(const std::string& running, const std::string& saved);
