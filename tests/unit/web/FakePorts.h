// The console's ports made of plain functions, for the web tests: a test
// sets what it needs; an unset function answers as an absent part would
// (no user, stage done, nothing stored).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ports/ConsoleUsersPort.h"
#include "ports/NodeAdminPort.h"
#include "ports/ProcessPort.h"

namespace webtest {

namespace ports = dozivo::ports;

// login hands both strings to fn when a test has set it; with fn unset every login fails, as if no
// such user existed.
struct FakeLogin final : ports::tLoginPort {
  std::function<std::optional<ports::tConsoleUser>(const std::string&, const std::string&)> fn;
  std::optional<ports::tConsoleUser> login(const std::string& n, const std::string& p) override {
    return fn ? fn(n, p) : std::nullopt;
  }
};

// With fn unset rightsNow answers nullopt for every name, so no user has any rights text.
struct FakeRights final : ports::tRightsPort {
  std::function<std::optional<std::string>(const std::string&)> fn;
  std::optional<std::string> rightsNow(const std::string& n) override { return fn ? fn(n) : std::nullopt; }
};

// Each on* hook is optional and answers as a finished, idle process when unset, while kept and
// handover are plain fields that a test reads or presets directly.
struct FakeProcess final : ports::tProcessPort {
  std::function<void()> onExit, onRestart;
  std::function<std::vector<std::string>()> onPending;
  std::string kept, handover;
  std::function<ports::tStageState()> onStage;
  std::function<bool()> onRunStage, onStartServices;
  std::function<std::vector<tMetric>()> onMetrics;
  void exit() override {
    if (onExit) onExit();
  }
  void restart() override {
    if (onRestart) onRestart();
  }
  // Reports only whether onRestart is set, not whether restart() has been called.
  bool restarting() const override { return bool(onRestart); }
  std::vector<std::string> pendingRestart() override { return onPending ? onPending() : std::vector<std::string>{}; }
  // Each call replaces the previous blob in kept.
  void keepForRestart(std::string blob) override { kept = std::move(blob); }
  // Hands over the preset text and leaves handover empty, so a second call returns an empty
  // string.
  std::string takeHandover() override { return std::exchange(handover, {}); }
  ports::tStageState stage() const override { return onStage ? onStage() : ports::tStageState::Done; }
  // Short-circuit: an unset hook is never called, and both runStage and startServices then answer
  // false.
  bool runStage() override { return onRunStage && onRunStage(); }
  bool startServices() override { return onStartServices && onStartServices(); }
  std::vector<tMetric> metrics() const override { return onMetrics ? onMetrics() : std::vector<tMetric>{}; }
};

// Reads answer nullopt and changes answer none() when their hook is unset, so a test sets only the
// calls it expects.
struct FakeNodes final : ports::tNodeAdminPort {
  std::function<std::optional<std::vector<tNodeEntry>>()> onList;
  std::function<tAdminOutcome(const tNodeEntry&, const std::string&)> onAdd, onEdit;
  std::function<tAdminOutcome(const std::string&)> onDelete, onClearTree;
  std::function<std::optional<std::vector<tDecoderEntry>>()> onListDecoders;
  std::function<tAdminOutcome(const std::vector<tDecoderEntry>&, const std::string&)> onAddDecoders;
  std::function<std::optional<tSystemEntry>()> onGetSystem;
  std::function<tAdminOutcome(const tSystemEntry&)> onSetSystem;

  std::optional<std::vector<tNodeEntry>> listNodes() override { return onList ? onList() : std::nullopt; }
  tAdminOutcome addNode(const tNodeEntry& n, const std::string& p) override { return onAdd ? onAdd(n, p) : none(); }
  tAdminOutcome editNode(const tNodeEntry& n, const std::string& p) override { return onEdit ? onEdit(n, p) : none(); }
  tAdminOutcome deleteNode(const std::string& g) override { return onDelete ? onDelete(g) : none(); }
  tAdminOutcome clearNodeTree(const std::string& g) override { return onClearTree ? onClearTree(g) : none(); }
  std::optional<std::vector<tDecoderEntry>> listDecoders() override {
    return onListDecoders ? onListDecoders() : std::nullopt;
  }
  tAdminOutcome addDecoders(const std::vector<tDecoderEntry>& d, const std::string& p) override {
    return onAddDecoders ? onAddDecoders(d, p) : none();
  }
  std::optional<tSystemEntry> getSystem() override { return onGetSystem ? onGetSystem() : std::nullopt; }
  tAdminOutcome setSystem(const tSystemEntry& s) override { return onSetSystem ? onSetSystem(s) : none(); }

 private:
  // A failed outcome whose text says the call was not set up for this test.
  static tAdminOutcome none() { return {false, "not in this test"}; }
};

}  // namespace webtest
