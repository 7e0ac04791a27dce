/*
 * Loads the TS packer library with dlopen, resolves its init, pack and uninit entry points, and
 * wraps one lazily made packer instance. The constructor either resolves all three and keeps the
 * handle, or records an error and leaves the adapter unavailable. VDTSEnpack makes the instance on
 * first use, and the destructor releases it before unloading.
 */
#include "medialib/VDTSEnpackM.h"

#include <dlfcn.h>
#include <unistd.h>

namespace dozivo::media {

tVDTSEnpackM::tVDTSEnpackM(const std::string& libraryPath) {
  // RTLD_NOW resolves the library's symbols at load, so an unresolved dependency fails here rather
  // than on a later call.
  void* h = dlopen(libraryPath.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) {
    const char* e = dlerror();
    ferror = e != nullptr ? e : "dlopen failed";
    return;
  }
  fVDTSENPackInit = reinterpret_cast<tVDTSENPackInitFn>(dlsym(h, "VDTSENPackInit"));
  fVDTSENPack = reinterpret_cast<tVDTSENPackFn>(dlsym(h, "VDTSENPack"));
  fVDTSENPackUnInit = reinterpret_cast<tVDTSENPackUnInitFn>(dlsym(h, "VDTSENPackUnInit"));
  if (fVDTSENPackInit == nullptr || fVDTSENPack == nullptr || fVDTSENPackUnInit == nullptr) {
    ferror = "entry point missing in " + libraryPath;
    // All entry points are cleared together; available() tests only the handle.
    fVDTSENPackInit = nullptr;
    fVDTSENPack = nullptr;
    fVDTSENPackUnInit = nullptr;
    dlclose(h);
    return;
  }
  fHDDll = h;
}

tVDTSEnpackM::~tVDTSEnpackM() {
  if (fHDDll == nullptr) return;
  // The instance is released while the library is still mapped, before dlclose.
  if (fobj != 0) fVDTSENPackUnInit(fobj);
  dlclose(fHDDll);
}

std::string tVDTSEnpackM::LibraryPath(const std::string& frundir) {
  std::string p = frundir;
  if (!p.empty() && p.back() != '/') p += '/';
  return p + "VDDecode/libVDTSENPack.so";
}

std::string tVDTSEnpackM::FindLibrary(const std::string& frundir, const std::string& exeDir) {
  std::string own = LibraryPath(frundir);
  // The run-directory copy wins over the installed one.
  if (::access(own.c_str(), R_OK) == 0) return own;
  std::string d = exeDir;
  if (!d.empty() && d.back() != '/') d += '/';
  std::string installed = d + "../lib/dozivo/VDDecode/libVDTSENPack.so";
  if (!exeDir.empty() && ::access(installed.c_str(), R_OK) == 0) return installed;
  return own;
}

bool tVDTSEnpackM::VDTSEnpack(const uint8_t* in, int32_t len, uint8_t frameType, const uint8_t*& out, int32_t& outLen) {
  out = nullptr;
  outLen = 0;
  if (fHDDll == nullptr) return false;
  if (fobj == 0) {
    fobj = fVDTSENPackInit();
    // A failed init leaves fobj at 0, so the next call tries again.
    if (fobj == 0) return false;
  }
  uint8_t* o = nullptr;
  int32_t n = 0;
  bool ok = fVDTSENPack(fobj, in, len, frameType, &o, &n);
  // A null buffer or negative length is reported as zero bytes; the library's return value passes
  // through unchanged.
  if (o == nullptr || n < 0) n = 0;
  out = o;
  outLen = n;
  return ok;
}

}  // namespace dozivo::media
