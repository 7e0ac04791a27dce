#include "devices/DeviceMetrics.h"

#include <array>

#include "core/Gbk.h"
#include "core/Metric.h"
#include "devices/DeviceMan.h"
#include "devices/LiveStream.h"
#include "devices/NatDevPort.h"
#include "devices/NatNvs.h"
#include "devices/NvsWalk.h"

namespace {
// Streams with a running upstream among the NVS of one top-level node
// (those below it when it is a cascaded server too).
double runningStreams(const std::shared_ptr<tNatNvsNodebase>& node) {
  double n = 0;
  forEachNvs({node}, [&](const tNatNvs& nvs) {
    for (const auto& dev : nvs.tree()->devs)
      for (const auto& port : dev->ports())
        for (uint8_t kind : {uint8_t(0), uint8_t(1)}) {
          auto ls = port ? port->liveStream(kind) : nullptr;
          if (ls && ls->running()) n += 1;
        }
  });
  return n;
}
}  // namespace

std::vector<tMetric> nodeMetrics(const tDeviceMan* man) {
  double up = 0, down = 0;
  tMetric nodeUp{"dozivo_node_up", "Command link of each downstream node logged in (1) or not (0).", "gauge", {}};
  tMetric reconnects{"dozivo_node_reconnects_total",
                     "Times each downstream node's command link came up again after its first establishment.",
                     "counter",
                     {}};
  tMetric streams{
      "dozivo_node_streams", "Live streams each downstream node sends now (upstream connections).", "gauge", {}};
  if (man)
    for (const auto& n : *man->nodes()) {
      // A node that is its own source has no command link; its module
      // counts it (the standard cameras: dozivo_camera_*).
      if (n->opensOwnLive()) continue;
      // Logged in stays set through an outage until the link is released:
      // up needs the link too.
      const bool in = n->flogined && n->linkActive();
      (in ? up : down) += 1;
      const std::string address = n->addressText() + ":" + std::to_string(n->fNatLogin.port);
      std::string name = gbkToUtf8(fieldText(n->fNatLogin.DevName));
      if (name.empty()) name = address;
      const std::string labels = metricLabels({{"node", name}, {"address", address}});
      nodeUp.samples.emplace_back(labels, in ? 1 : 0);
      reconnects.samples.emplace_back(labels, double(n->freconnects.load(std::memory_order_relaxed)));
      streams.samples.emplace_back(labels, runningStreams(n));
    }
  return {{"dozivo_downstream_nodes",
           "Configured downstream nodes by link state.",
           "gauge",
           {{"state=\"up\"", up}, {"state=\"down\"", down}}},
          std::move(nodeUp),
          std::move(reconnects),
          std::move(streams)};
}

std::vector<tMetric> liveMetrics(const tDeviceMan* man) {
  double streams = 0, framesIn = 0, framesDropped = 0;
  std::array<double, tLiveViewerConn::kKinds> byKind{};
  // Streams of every NVS, also those reached through cascaded servers.
  if (man)
    forEachNvs(*man->nodes(), [&](const tNatNvs& nvs) {
      for (const auto& dev : nvs.tree()->devs)
        for (size_t i = 0; i < dev->getportcount(); ++i) {
          auto port = dev->readportbyidx(i);
          for (uint8_t kind : {uint8_t(0), uint8_t(1)}) {
            auto ls = port ? port->liveStream(kind) : nullptr;
            if (!ls) continue;
            const auto k = ls->viewersByKind();
            size_t v = 0;
            for (size_t j = 0; j < k.size(); ++j) {
              byKind[j] += double(k[j]);
              v += k[j];
            }
            if (v) streams += 1;
            framesIn += double(ls->fframesIn.load());
            framesDropped += double(ls->fframesDropped.load());
          }
        }
    });
  const tLiveSendCounters& sent = liveSendCounters();
  tMetric start{"dozivo_live_start_seconds",
                "From a viewer's request of a live channel (RTSP PLAY, browser socket, client request) to the first "
                "frame sent to it, by viewer kind.",
                "histogram",
                {}};
  using K = tLiveViewerConn::tKind;
  for (auto [kind, name] : {std::pair{K::Framed, "framed"}, std::pair{K::Rtsp, "rtsp"}, std::pair{K::Sip, "sip"},
                            std::pair{K::Decoder, "decoder"}, std::pair{K::Web, "web"}})
    start.histograms.push_back(liveStartHistogram(kind).read(metricLabels({{"kind", name}})));
  return {
      {"dozivo_live_streams_running", "Live streams with at least one viewer.", "gauge", {{"", streams}}},
      {"dozivo_live_viewers",
       "Viewers of live streams by kind.",
       "gauge",
       {{"kind=\"framed\"", byKind[0]},
        {"kind=\"rtsp\"", byKind[1]},
        {"kind=\"sip\"", byKind[2]},
        {"kind=\"decoder\"", byKind[3]},
        {"kind=\"web\"", byKind[4]}}},
      {"dozivo_live_frames_sent_total",
       "Frames sent to live viewers.",
       "counter",
       {{"", double(sent.framesSent.load(std::memory_order_relaxed))}}},
      {"dozivo_live_bytes_sent_total",
       "Bytes of the frames sent to live viewers.",
       "counter",
       {{"", double(sent.bytesSent.load(std::memory_order_relaxed))}}},
      {"dozivo_live_sends_refused_total",
       "Sends to live viewers their connection refused (queue full or gone).",
       "counter",
       {{"", double(sent.refused.load(std::memory_order_relaxed))}}},
      {"dozivo_live_frames_received_total",
       "Frames received from downstream for live streams.",
       "counter",
       {{"", framesIn}}},
      {"dozivo_live_frames_dropped_total",
       "Frames dropped as too short to carry media.",
       "counter",
       {{"", framesDropped}}},
      std::move(start),
  };
}
