#include "devices/DeviceMetrics.h"

#include <array>

#include "devices/DeviceMan.h"
#include "devices/LiveStream.h"
#include "devices/NatDevPort.h"
#include "devices/NatNvs.h"
#include "devices/NvsWalk.h"

std::vector<tMetric> nodeMetrics(const tDeviceMan* man) {
  double up = 0, down = 0;
  if (man)
    for (const auto& n : *man->nodes()) (n->flogined ? up : down) += 1;
  return {{"dozivo_downstream_nodes",
           "Configured downstream nodes by link state.",
           "gauge",
           {{"state=\"up\"", up}, {"state=\"down\"", down}}}};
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
  };
}
