// The command line the row tools share (dozivo-addsip, dozivo-addcam,
// dozivo-addgb): --help, --dir DIR, --list and --pass-stdin are taken here,
// the tool's own flags and options with a value by its callbacks; and the
// password from the first line of stdin.
#pragma once

#include <cstdio>
#include <functional>
#include <iostream>
#include <string>

namespace dozivo::tools {

struct tRowArgs {
  std::string dir;  // with a trailing '/'
  bool list = false;
  bool passStdin = false;
};

enum class tOption : uint8_t { Taken, Unknown, Bad };

// flag(name): true when name is one of the tool's flags (the callback set
// it). option(name, value): one of its options with a value. Returns -1 to
// go on, else the exit status: 0 after --help, 2 after a usage error (its
// message printed).
inline int parseRowArgs(int argc, char** argv, const char* prog, void (*usage)(FILE*), tRowArgs& out,
                        const std::function<bool(const std::string&)>& flag,
                        const std::function<tOption(const std::string&, const std::string&)>& option) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      usage(stdout);
      return 0;
    }
    if (a == "--list" || a == "--pass-stdin") {
      (a == "--list" ? out.list : out.passStdin) = true;
      continue;
    }
    if (flag && flag(a)) continue;
    if (i + 1 >= argc) {
      usage(stderr);
      return 2;
    }
    const std::string v = argv[++i];
    if (a == "--dir") {
      out.dir = v;
      continue;
    }
    switch (option(a, v)) {
      case tOption::Taken:
        break;
      case tOption::Unknown:
        std::fprintf(stderr, "%s: unknown option %s\n", prog, a.c_str());
        usage(stderr);
        return 2;
      case tOption::Bad:
        std::fprintf(stderr, "%s: bad value for %s\n", prog, a.c_str());
        return 2;
    }
  }
  if (out.dir.empty()) {
    usage(stderr);
    return 2;
  }
  if (out.dir.back() != '/') out.dir += '/';
  return -1;
}

// The first line of stdin without its CR ("" at the end of input).
inline std::string passFromStdin() {
  std::string p;
  if (!std::getline(std::cin, p)) p.clear();
  if (!p.empty() && p.back() == '\r') p.pop_back();
  return p;
}

}  // namespace dozivo::tools
