// Registrations with the device layer: requester claims, event
// subscriptions and command handlers. Each is a move-only handle that ends
// its registration when it goes (or on reset()).
//
// Threads: registrations are made once at start, before the device layer
// runs, and ended at shut-down; the lists are read from any thread (the
// completion workers, the message loop). A list is a copy-on-write
// snapshot replaced under a short lock: a reader takes the snapshot and
// calls the registered objects without any lock held. A handle holds its
// list weakly, so it may outlive the device manager.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

class tRegistry {
 public:
  virtual ~tRegistry() = default;
  virtual void drop(uint64_t id) = 0;
};

class tRegistration {
 public:
  tRegistration() = default;
  tRegistration(std::weak_ptr<tRegistry> owner, uint64_t id) : fowner(std::move(owner)), fid(id) {}
  ~tRegistration() { reset(); }
  tRegistration(const tRegistration&) = delete;
  tRegistration& operator=(const tRegistration&) = delete;
  tRegistration(tRegistration&& o) noexcept : fowner(std::move(o.fowner)), fid(std::exchange(o.fid, 0)) {}
  tRegistration& operator=(tRegistration&& o) noexcept {
    if (this != &o) {
      reset();
      fowner = std::move(o.fowner);
      fid = std::exchange(o.fid, 0);
    }
    return *this;
  }
  // Ends the registration. Once this returns no new call reaches the
  // registered object; a call already under way finishes (its caller holds
  // a reference to the object).
  void reset() {
    if (fid == 0) return;
    if (auto r = fowner.lock()) r->drop(fid);
    fid = 0;
    fowner.reset();
  }
  explicit operator bool() const { return fid != 0; }

 private:
  std::weak_ptr<tRegistry> fowner;
  uint64_t fid = 0;
};

// The list behind one kind of registration. E has a uint64_t member `id`.
template <class E>
class tRegisteredList final : public tRegistry, public std::enable_shared_from_this<tRegisteredList<E>> {
 public:
  using tSnapshot = std::shared_ptr<const std::vector<E>>;

  tSnapshot snapshot() const {
    std::lock_guard g(fmu);
    return flist;
  }
  // Adds e when accept(current entries, e) agrees (it may fill in e);
  // an empty handle otherwise.
  template <class Accept>
  tRegistration add(E e, Accept&& accept) {
    std::lock_guard g(fmu);
    if (!accept(*flist, e)) return {};
    e.id = ++fnext;
    auto next = std::make_shared<std::vector<E>>(*flist);
    next->push_back(std::move(e));
    flist = std::move(next);
    return tRegistration(this->weak_from_this(), fnext);
  }
  void drop(uint64_t id) override {
    std::lock_guard g(fmu);
    auto next = std::make_shared<std::vector<E>>(*flist);
    std::erase_if(*next, [id](const E& e) { return e.id == id; });
    flist = std::move(next);
  }

 private:
  mutable std::mutex fmu;
  tSnapshot flist = std::make_shared<const std::vector<E>>();
  uint64_t fnext = 0;
};
