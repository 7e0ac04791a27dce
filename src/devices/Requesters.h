// Requester tags: the value a command carries in fHwnd so that the
// downstream server's answer finds the part of this process that asked.
// A consumer claims a tag or a range of tags once, at start, and receives
// the answers addressed to them through its sink; the device layer routes
// by tag through this registry only and knows no consumer.
//
// A claim either names its first tag (peers see these values: they are
// part of the wire) or lets the registry pick a free range. Claims never
// overlap; tag 0 (no requester) and cnNewLayoutHwnd (the layout mark of
// the server's own state requests) are never handed out.
//
// Threads: claims before the device layer runs; lookups from any thread
// (a snapshot taken under a short lock); the sink is called on the thread
// of the answer (a completion worker of the carrying node's connection)
// with no lock held, and must copy what it keeps.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "core/VDDefs.h"
#include "core/wire/Command.h"
#include "devices/Registration.h"

struct tReplayFileSet;

// The answers a requester can get. index: the answer's tag minus the
// first tag of the claim. Every method defaults to dropping the answer.
class tRequesterSink {
 public:
  virtual ~tRequesterSink() = default;
  // Device information (DVM_RemoteParamDev / DVM_RemoteParamDevATTR): the
  // bytes after the command record. The answer also goes its usual way.
  virtual void deviceInfo(int /*index*/, const tRemoteCtrl& /*cmd*/, const uint8_t* /*data*/, size_t /*n*/) {}
  // Preset list (DVM_Ptz / DVM_PtzPresetList): `count` records of
  // tPreset::kSize bytes, never more than the payload holds.
  virtual void presets(int /*index*/, int32_t /*count*/, const uint8_t* /*presets*/, size_t /*n*/) {}
  // The answer to a recording search (DVM_PlayQry) made with this tag;
  // the set is empty when the device found nothing.
  // NOLINTNEXTLINE(performance-unnecessary-value-param): overrides keep it
  virtual void searchAnswer(int /*index*/, const tRemoteCtrl& /*cmd*/, std::shared_ptr<const tReplayFileSet> /*set*/) {}
  // Found-file records of this requester's answers get the answer's
  // channel (downstream servers need not fill it in).
  virtual bool fillsSearchChannel() const { return false; }
};

// A claim: its tags and the handle that releases them.
struct tRequesterClaim {
  tRegistration registration;
  int32_t first = 0;
  int32_t count = 0;
  explicit operator bool() const { return bool(registration); }
  int32_t tag(int index) const { return first + index; }
  void release() { registration.reset(); }
};

class tRequesters {
 public:
  // Ranges handed out to claims that name no first tag: [kFreeFirst, kFreeEnd).
  static constexpr int32_t kFreeFirst = 0x9000;
  static constexpr int32_t kFreeEnd = 0xFFFF;
  // The most tags one claim takes.
  static constexpr int32_t kMaxCount = 0x1000;

  tRequesters();

  // Claims `count` tags starting at `first`, or at a free place when no
  // first tag is given. Refused (an empty claim) for a null sink, a count
  // outside 1..kMaxCount, a range over a reserved tag or an existing claim,
  // or when no free range is left.
  tRequesterClaim claim(std::shared_ptr<tRequesterSink> sink, int32_t count,
                        std::optional<int32_t> first = std::nullopt);

  struct tRoute {
    std::shared_ptr<tRequesterSink> sink;
    int index = -1;
    explicit operator bool() const { return sink != nullptr; }
  };
  // The claim that holds `tag` (empty when nobody claimed it).
  tRoute find(int32_t tag) const;

 private:
  struct tEntry {
    uint64_t id = 0;
    int32_t first = 0;
    int32_t count = 0;
    std::shared_ptr<tRequesterSink> sink;
  };
  std::shared_ptr<tRegisteredList<tEntry>> flist;
};
