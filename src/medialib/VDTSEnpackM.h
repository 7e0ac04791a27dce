// Adapter to the TS packer library, loaded at run time from
// <run directory>/VDDecode/libVDTSENPack.so (or the installed copy, FindLibrary). One adapter per TS output; it
// owns one packer instance, made on first use.
//
// A missing library or entry point leaves the adapter unavailable: every
// VDTSEnpack call then fails and gives no output (no TS is sent).
//
// Threads: used by the output's sending thread, one frame at a time; the
// output bytes stay valid until the next VDTSEnpack call on this adapter.
#pragma once

#include <cstdint>
#include <string>

#include "medialib/tspack/VDTSENPack.h"

namespace dozivo::media {

class tVDTSEnpackM {
 public:
  // Loads the library at libraryPath (no change of the current directory;
  // the library finds its own dependencies through its RUNPATH).
  explicit tVDTSEnpackM(const std::string& libraryPath);
  ~tVDTSEnpackM();
  tVDTSEnpackM(const tVDTSEnpackM&) = delete;
  tVDTSEnpackM& operator=(const tVDTSEnpackM&) = delete;

  // <frundir>VDDecode/libVDTSENPack.so; frundir with or without trailing '/'.
  static std::string LibraryPath(const std::string& frundir);
  // Where the server loads the packer from: <frundir>VDDecode/ when the
  // library is there, else the installed copy <exeDir>../lib/dozivo/VDDecode/
  // (a package keeps programs and libraries apart from the run directory);
  // LibraryPath(frundir) when neither exists, so the load error names it.
  static std::string FindLibrary(const std::string& frundir, const std::string& exeDir);

  bool available() const { return fHDDll != nullptr; }
  // Why the adapter is unavailable (dlerror text), empty when available.
  const std::string& loadError() const { return ferror; }

  // Packs one frame. out/outLen: the library's buffer and its length (0 or
  // less: nothing to send).
  bool VDTSEnpack(const uint8_t* in, int32_t len, uint8_t frameType, const uint8_t*& out, int32_t& outLen);

 private:
  uint32_t fobj = 0;
  void* fHDDll = nullptr;
  tVDTSENPackInitFn fVDTSENPackInit = nullptr;
  tVDTSENPackFn fVDTSENPack = nullptr;
  tVDTSENPackUnInitFn fVDTSENPackUnInit = nullptr;
  std::string ferror;
};

}  // namespace dozivo::media
