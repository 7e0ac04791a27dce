/*
 * Keeps the console's three row trees (cameras, alarm inputs, alarm outputs), its log box,
 * notifications and SIP states, and feeds them from message-loop handlers that attach and
 * attachDevices install. Each server node gets one top row in all three trees through addNode.
 * fillNvs then builds that row's children from the node's tree, and applyState and setDevState
 * rewrite single cells later. Mutators run on the attached loop and change the data under fmu.
 * Each then calls changed(), which bumps fversion and runs the subscriber outside fmu. Readers get
 * copies taken under fmu.
 */
#include "console/ConsoleModel.h"

#include <algorithm>
#include <any>

#include "core/AppBase.h"
#include "core/Gbk.h"
#include "core/MessageLoop.h"
#include "core/VDHelpers.h"
#include "core/wire/Command.h"
#include "core/wire/NvsRecords.h"
#include "devices/DeviceMan.h"
#include "devices/NatNvsNode.h"

// Checks only once a loop is attached: before attach, floop is null and the mutators run without
// any check.
void tConsoleModel::onLoop() const {
  if (floop) floop->assertOnLoop();
}

void tConsoleModel::attach(tMessageLoop& loop) {
  floop = &loop;
  // The WM_APPMSG payload may be a tLogLine or a plain string. The pointer form of any_cast yields
  // null on a type mismatch, so any other payload is dropped.
  loop.setHandler(WM_APPMSG, [this](tLoopMsg& m) {
    if (auto* l = std::any_cast<tLogLine>(&m.payload))
      appendLogLine(std::move(*l));
    else if (auto* s = std::any_cast<std::string>(&m.payload))
      appendLogLine(std::move(*s));
  });
}

// Also sets floop, so either attach call fixes the loop that onLoop checks against. onAllLoaded is
// kept for onClientCmd.
void tConsoleModel::attachDevices(tMessageLoop& loop, tDeviceMan& man, std::function<void()> onAllLoaded) {
  floop = &loop;
  fman = &man;
  fonAllLoaded = std::move(onAllLoaded);
  loop.setHandler(WM_CLIENTCMD, [this](tLoopMsg& m) {
    // A missing or differently typed payload passes nullptr, and each case of onClientCmd tests
    // the node before using it.
    auto* n = std::any_cast<std::shared_ptr<tVdNodebase>>(&m.payload);
    onClientCmd(m.wparam, n ? *n : nullptr);
  });
  loop.setHandler(WM_UpdateDevState, [this](tLoopMsg& m) {
    if (auto* n = std::any_cast<std::shared_ptr<tVdNodebase>>(&m.payload)) updateDevState(*n, m.wparam);
  });
  loop.setHandler(WM_StateMain, [this](tLoopMsg& m) {
    auto* c = std::any_cast<tRemoteCtrl>(&m.payload);
    // Only DVM_RemoteInfo records are applied, and only after attachDevices. The device manager
    // finds the node from the record itself.
    if (!c || m.wparam != DVM_RemoteInfo || !fman) return;
    auto node = fman->getNvsNode(*c);
    if (!node) return;
    applyState(*c, node);
    changed();
  });
}

// Camera records aimed at a device node update its row in fcam. Sensor input or output records
// aimed at a sensor node update one child row in fin or fout. Any other pairing changes nothing,
// but the handler still calls changed().
void tConsoleModel::applyState(const tRemoteCtrl& c, const std::shared_ptr<tVdNodebase>& node) {
  std::lock_guard lk(fmu);
  if (c.fdevtype == cnInfoCam && node->fnodetype == ndNatNvsDev) {
    // The device row, or its channel row when it has several.
    tConsoleRow* row = nullptr;
    // The scan does not stop at a match, so the last matching device row is the one updated.
    for (auto& top : fcam)
      for (auto& d : top.children)
        if (d.node.lock() == node) row = &d;
    if (!row) return;
    // A device with several channels has one child row per channel, and fport picks the child. For
    // example, fport 2 with three children updates the third row. An out-of-range fport drops the
    // record.
    if (!row->children.empty()) {
      if (c.fport < 0 || size_t(c.fport) >= row->children.size()) return;
      row = &row->children[size_t(c.fport)];
    }
    // The columns follow fillNvs: record type, then the fmotion, fBlind and flost flags. Subtypes
    // 3, 4, 9 and 12 write the fmotion column, and 5, 6, 10 and 13 the fBlind column.
    if (row->cols.size() < 4) row->cols.resize(4);
    switch (c.fsubtype) {
      case 1:
      case 2:
        row->cols[0] = gettextbyteRecordType(c.fdata);
        break;
      case 3:
      case 12:
        row->cols[1] = "开启";
        break;
      case 4:
        row->cols[1] = "未开启";
        break;
      case 5:
      case 13:
        row->cols[2] = "开启";
        break;
      case 6:
        row->cols[2] = "未开启";
        break;
      case 9:
        row->cols[1] = "报警";
        break;
      case 10:
        row->cols[2] = "报警";
        break;
      default:
        break;
    }
  } else if ((c.fdevtype == cnInfoSensorIN || c.fdevtype == cnInfoSensorOut) && node->fnodetype == ndDevsensor) {
    // fin and fout hold the same sensor rows, built side by side by fillNvs. Only the children
    // differ: inputs in one tree, outputs in the other.
    auto& tree = c.fdevtype == cnInfoSensorIN ? fin : fout;
    for (auto& top : tree)
      for (auto& s : top.children)
        if (s.node.lock() == node) {
          // fport indexes the sensor's input or output rows. When it is out of range, the whole
          // method returns.
          if (c.fport < 0 || size_t(c.fport) >= s.children.size()) return;
          auto& r = s.children[size_t(c.fport)];
          r.cols.resize(1);
          switch (c.fsubtype) {
            case 15:
              // Subtype 15 takes its text from fdata: 1 gives the text of subtype 17, any other
              // value that of subtype 18.
              r.cols[0] = c.fdata == 1 ? "布防开启" : "布防关闭";
              break;
            case 16:
              r.cols[0] = "报警触发";
              break;
            case 17:
              r.cols[0] = "布防开启";
              break;
            case 18:
              r.cols[0] = "布防关闭";
              break;
            case 19:
              r.cols[0] = "正在输出";
              break;
            case 20:
              r.cols[0] = "正常";
              break;
            default:
              break;
          }
        }
  }
}

// Cases 1 and 10 accept only a ndNatNvs node: the manager sets up its ports, then fillNvs reads
// its tree. onAllLoaded runs on every such message for which checkloadAll returns true.
void tConsoleModel::onClientCmd(int64_t wparam, const std::shared_ptr<tVdNodebase>& node) {
  switch (wparam) {
    case 1:
    case 10: {
      if (!node || node->fnodetype != ndNatNvs || !fman) return;
      auto nvs = std::static_pointer_cast<tNatNvs>(node);
      fman->initport(*nvs);
      fillNvs(nvs);
      if (fman->checkloadAll() && fonAllLoaded) fonAllLoaded();
      return;
    }
    case 2:
      if (node && (node->fnodetype == ndNatNvs || node->fnodetype == ndNatNvsnode))
        addNode(std::static_pointer_cast<tNatNvsNodebase>(node));
      return;
    case 5:
      // A cascaded server's children: each gets a row of its own after the
      // server's row, so their trees and states fill in like any session's.
      if (node && node->fnodetype == ndNatNvsnode)
        for (const auto& ch : *static_cast<tNatNvsNode*>(node.get())->children()) addNode(ch);
      return;
    // Posts a notification that starts with the node's address text.
    case 9:
      if (node && (node->fnodetype == ndNatNvs || node->fnodetype == ndNatNvsnode))
        notify(static_cast<tNatNvsNodebase*>(node.get())->addressText() + "参数配置出错.");
      return;
    default:
      return;  // 11: nothing; 300: the waiting window, which this console does not have
  }
}

namespace {
// Uses the login's DevName, or the info name when that is empty. Under a cascaded server the text
// is prefixed recursively, so child B under server A reads "A / B".
std::string nodeText(const tNatNvsNodebase& n) {
  std::string t = fieldText(n.fNatLogin.DevName);
  if (t.empty()) t = fieldText(n.NvsInfo().fname);
  // Below a cascaded server: "server / child".
  if (n.fowner && n.fowner->fnodetype == ndNatNvsnode)
    return nodeText(static_cast<const tNatNvsNodebase&>(*n.fowner)) + " / " + gbkToUtf8(t);
  return gbkToUtf8(t);
}
}  // namespace

tConsoleRow* tConsoleModel::findTop(std::vector<tConsoleRow>& tree, const tVdNodebase* node) {
  for (auto& r : tree)
    if (r.node.lock().get() == node) return &r;
  return nullptr;
}

// The same row goes into all three trees, which are kept in step, so checking fcam alone stops
// repeated case-2 messages from adding the node twice.
void tConsoleModel::addNode(const std::shared_ptr<tNatNvsNodebase>& node) {
  onLoop();
  {
    std::lock_guard lk(fmu);
    if (findTop(fcam, node.get())) return;
    tConsoleRow r;
    r.text = nodeText(*node);
    r.image = 1;
    r.node = node;
    fcam.push_back(r);
    fin.push_back(r);
    fout.push_back(r);
  }
  node->fTreeNode = true;
  changed();
}

void tConsoleModel::removeNode(const std::shared_ptr<tNatNvsNodebase>& node) {
  onLoop();
  {
    std::lock_guard lk(fmu);
    // The node's row and, for a cascaded server, its children's rows.
    auto under = [&](const tConsoleRow& r) {
      auto n = r.node.lock();
      for (const tVdNodebase* p = n.get(); p; p = p->fowner)
        if (p == node.get()) return true;
      return false;
    };
    for (auto* tree : {&fcam, &fin, &fout}) std::erase_if(*tree, under);
  }
  node->fTreeNode = false;
  changed();
}

// Values 1 and 2 have their own texts, and every other value gives the off text.
std::string tConsoleModel::flagText(uint8_t v) {
  return v == 1 ? "开启" : v == 2 ? "报警" : "未开启";
}
// Subtypes 15 and 17 share a text, and any value other than 15, 16 and 17 gives the text of 18.
std::string tConsoleModel::inputStateText(uint8_t v) {
  return (v == 15 || v == 17) ? "布防开启" : v == 16 ? "报警触发" : "布防关闭";
}
std::string tConsoleModel::outputStateText(uint8_t v) {
  return v == 19 ? "正在输出" : "正常";
}

// Builds every row outside fmu and moves the children in under one lock, so readers never see a
// half-filled tree. A repeated call replaces the earlier children.
void tConsoleModel::fillNvs(const std::shared_ptr<tNatNvs>& nvs) {
  onLoop();
  addNode(nvs);
  auto tree = nvs->tree();
  auto cols = [](const tRDNatDevPort& p) {
    return std::vector<std::string>{gettextbyteRecordType(p.fcapture), flagText(p.fmotion), flagText(p.fBlind),
                                    flagText(p.flost)};
  };
  std::vector<tConsoleRow> cams, ins, outs;
  for (const auto& dev : tree->devs) {
    tConsoleRow d;
    d.text = gbkToUtf8(fieldText(dev->NatDevInfo().DevName));
    d.node = dev;
    // A single-port device is one row that carries the port's columns and vdid. A device with
    // several ports becomes a folder row (image 1) with one child per port. Lost ports get image
    // 4, the others image 2.
    if (dev->getportcount() == 1) {
      const auto p = dev->readportbyidx(0)->getRDNatDevPort();
      d.image = p.flost ? 4 : 2;
      d.cols = cols(p);
      d.vdid = makeVDID(dev->guid(), p.fport);
    } else {
      d.image = 1;
      for (size_t j = 0; j < dev->getportcount(); ++j) {
        auto port = dev->readportbyidx(j);
        const auto p = port->getRDNatDevPort();
        tConsoleRow c;
        c.text = gbkToUtf8(fieldText(p.fDevName));
        // An unnamed channel gets a one-based number: the third port is named with 3.
        if (c.text.empty()) c.text = "通道" + std::to_string(j + 1);
        c.image = p.flost ? 4 : 2;
        c.enabled = p.flost == 0;
        c.cols = cols(p);
        c.node = port;
        c.vdid = makeVDID(dev->guid(), p.fport);
        d.children.push_back(std::move(c));
      }
    }
    cams.push_back(std::move(d));
  }
  for (const auto& s : tree->sensors) {
    tConsoleRow si, so;
    si.text = so.text = gbkToUtf8(fieldText(s->fRDDevSensor.fname));
    si.node = so.node = s;
    for (const auto& in : s->fins) {
      tConsoleRow r;
      r.text = gbkToUtf8(in->name());
      r.cols = {inputStateText(in->fstate)};
      r.node = in;
      si.children.push_back(std::move(r));
    }
    for (const auto& o : s->fouts) {
      tConsoleRow r;
      r.text = gbkToUtf8(o->name());
      r.cols = {outputStateText(o->fstate)};
      r.node = o;
      so.children.push_back(std::move(r));
    }
    ins.push_back(std::move(si));
    outs.push_back(std::move(so));
  }
  size_t nchan = 0;
  for (const auto& d : tree->devs) nchan += d->getportcount();
  {
    std::lock_guard lk(fmu);
    // If removeNode dropped the top row meanwhile, findTop fails and the built rows are discarded.
    if (auto* r = findTop(fcam, nvs.get())) r->children = std::move(cams);
    if (auto* r = findTop(fin, nvs.get())) r->children = std::move(ins);
    if (auto* r = findTop(fout, nvs.get())) r->children = std::move(outs);
  }
  changed();
  logDebug("tree listed: " + nvs->addressText() + " devices " + std::to_string(tree->devs.size()) + " channels " +
           std::to_string(nchan) + " alarm hosts " + std::to_string(tree->sensors.size()));
}

void tConsoleModel::updateDevState(const std::shared_ptr<tVdNodebase>& node, int64_t lost) {
  onLoop();
  if (!node) return;
  setDevState(*node, lost);
  changed();
}

// Only rows below a device row can match, so a top server row with the same node is never renamed.
// The walk stops at the first match.
void tConsoleModel::renameChannel(const tVdNodebase* port, std::string text) {
  onLoop();
  bool found = false;
  {
    std::lock_guard lk(fmu);
    // Channel rows are children of a device row, at any depth (cascades).
    auto walk = [&](auto& self, std::vector<tConsoleRow>& rows, bool underDevice) -> void {
      for (auto& r : rows) {
        if (found) return;
        if (underDevice && r.node.lock().get() == port) {
          r.text = text;
          found = true;
          return;
        }
        self(self, r.children, true);
      }
    };
    walk(walk, fcam, false);
  }
  if (found) changed();
}

// Only fcam changes. A channel-less device node becomes 4 when lost, and otherwise 1. A device
// with channels becomes 0 when lost, and otherwise 1.
void tConsoleModel::setDevState(const tVdNodebase& n, int64_t lost) {
  const tVdNodebase* node = &n;
  std::lock_guard lk(fmu);
  for (auto& top : fcam)
    for (auto& d : top.children) {
      if (node->fnodetype == ndNatNvsDev && d.node.lock().get() == node) {
        if (d.children.empty() && lost)
          d.image = 4;
        else
          d.image = lost ? 0 : 1;
        return;
      }
      // A port of a single-port device has no row of its own, so it updates the device row that
      // its fowner names. Otherwise it updates its channel row. A four-column row also gets the
      // lost flag, where 1 gives flagText(1).
      if (node->fnodetype == ndNatDevPort) {
        if (d.children.empty() && d.node.lock().get() == node->fowner) {
          d.image = lost ? 4 : 2;
          d.enabled = lost == 0;
          if (d.cols.size() == 4) d.cols[3] = flagText(static_cast<uint8_t>(lost));
          return;
        }
        for (auto& c : d.children)
          if (c.node.lock().get() == node) {
            c.image = lost ? 4 : 2;
            c.enabled = lost == 0;
            if (c.cols.size() == 4) c.cols[3] = flagText(static_cast<uint8_t>(lost));
            return;
          }
      }
    }
}

// Past kLogBoxClearAbove lines the box is emptied rather than trimmed. fserial counts every line
// appended, so a reader can still spot new lines after a clear.
void tConsoleModel::appendLogLine(tLogLine line) {
  onLoop();
  {
    std::lock_guard lk(fmu);
    if (flogBox.size() > kLogBoxClearAbove) flogBox.clear();
    flogBox.push_back(std::move(line));
    ++fserial;
  }
  changed();
}

// Also logs the text as a warning. At most kMaxNotifications are kept, and the oldest is dropped
// first.
void tConsoleModel::notify(std::string text) {
  onLoop();
  logWarn(text);
  {
    std::lock_guard lk(fmu);
    if (fnotes.size() >= kMaxNotifications) fnotes.erase(fnotes.begin());
    fnotes.push_back(std::move(text));
  }
  changed();
}

// States are keyed by index: a known index is replaced and a new one is appended.
void tConsoleModel::setSipState(tConsoleSipState s) {
  onLoop();
  {
    std::lock_guard lk(fmu);
    auto it = std::find_if(fsip.begin(), fsip.end(), [&](const tConsoleSipState& x) { return x.index == s.index; });
    if (it != fsip.end())
      *it = std::move(s);
    else
      fsip.push_back(std::move(s));
  }
  changed();
}

std::vector<tConsoleSipState> tConsoleModel::sipStates() const {
  std::lock_guard lk(fmu);
  return fsip;
}

// fversion rises before the subscriber runs. The subscriber runs under fsubMu, not fmu, so it may
// call the getters. Calling setOnChange from inside it would block on fsubMu.
void tConsoleModel::changed() {
  fversion.fetch_add(1, std::memory_order_acq_rel);
  std::lock_guard lk(fsubMu);
  if (fonChange) fonChange();
}

void tConsoleModel::setOnChange(std::function<void()> onChange) {
  std::lock_guard lk(fsubMu);
  fonChange = std::move(onChange);
}

// Every getter returns a copy taken under fmu, so callers can walk it while the loop keeps
// changing the model.
std::vector<tLogLine> tConsoleModel::logBox() const {
  std::lock_guard lk(fmu);
  return flogBox;
}

std::vector<std::string> tConsoleModel::notifications() const {
  std::lock_guard lk(fmu);
  return fnotes;
}

uint64_t tConsoleModel::logSerial() const {
  std::lock_guard lk(fmu);
  return fserial;
}

std::vector<tConsoleRow> tConsoleModel::camTree() const {
  std::lock_guard lk(fmu);
  return fcam;
}
std::vector<tConsoleRow> tConsoleModel::inTree() const {
  std::lock_guard lk(fmu);
  return fin;
}
std::vector<tConsoleRow> tConsoleModel::outTree() const {
  std::lock_guard lk(fmu);
  return fout;
}
