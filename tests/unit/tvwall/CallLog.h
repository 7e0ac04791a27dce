// Points the test decoder libraries' call log at a fresh file for one test
// and reads it back, one call per line.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

class tCallLog {
 public:
  explicit tCallLog(const std::string& stem) {
    fpath = (std::filesystem::temp_directory_path() / (stem + "_" + std::to_string(::getpid()))).string();
    std::filesystem::remove(fpath);
    ::setenv("DOZIVO_FAKE_DECODER_LOG", fpath.c_str(), 1);
  }
  ~tCallLog() {
    ::unsetenv("DOZIVO_FAKE_DECODER_LOG");
    std::filesystem::remove(fpath);
  }
  tCallLog(const tCallLog&) = delete;
  tCallLog& operator=(const tCallLog&) = delete;
  std::vector<std::string> lines() const {
    std::ifstream f(fpath);
    std::vector<std::string> out;
    for (std::string l; std::getline(f, l);) out.push_back(l);
    return out;
  }

 private:
  std::string fpath;
};
