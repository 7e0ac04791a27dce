// The three exported entry points over a table of packer instances. Instance
// values are table keys, never addresses, so a stale or forged value finds
// nothing.
#include "medialib/tspack/VDTSENPack.h"

#include <memory>
#include <mutex>
#include <unordered_map>

#include "medialib/tspack/TsMuxer.h"

namespace {

struct tInstances {
  std::mutex lock;
  std::unordered_map<uint32_t, std::shared_ptr<vdtspack::tTsMuxer>> map;
  uint32_t next = 1;
};

tInstances& instances() {
  static tInstances inst;
  return inst;
}

std::shared_ptr<vdtspack::tTsMuxer> find(uint32_t obj) {
  tInstances& t = instances();
  std::lock_guard<std::mutex> g(t.lock);
  auto it = t.map.find(obj);
  return it == t.map.end() ? nullptr : it->second;
}

}  // namespace

extern "C" uint32_t VDTSENPackInit(void) {
  tInstances& t = instances();
  std::lock_guard<std::mutex> g(t.lock);
  // Skip 0 (no instance) and values still in use after a wrap.
  for (uint32_t tries = 0; tries < 1024; ++tries) {
    uint32_t id = t.next++;
    if (id == 0 || t.map.count(id) != 0) continue;
    t.map.emplace(id, std::make_shared<vdtspack::tTsMuxer>());
    return id;
  }
  return 0;
}

extern "C" bool VDTSENPack(uint32_t obj, const uint8_t* in, int32_t inLen, int32_t frameType, uint8_t** out,
                           int32_t* outLen) {
  if (out == nullptr || outLen == nullptr) return false;
  *out = nullptr;
  *outLen = 0;
  auto m = find(obj);
  if (!m || inLen < 0) return false;
  bool ok = m->pack(in, static_cast<size_t>(inLen), frameType);
  auto& buf = m->output();
  *out = buf.data();
  *outLen = static_cast<int32_t>(buf.size());
  return ok;
}

extern "C" void VDTSENPackUnInit(uint32_t obj) {
  tInstances& t = instances();
  std::lock_guard<std::mutex> g(t.lock);
  t.map.erase(obj);
}
