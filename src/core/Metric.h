// One metric family as /metrics exposes it: the modules that count something
// fill these, the web module writes them out. Families that several modules
// fill under one name are written as one (HELP and TYPE once).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// One labelled histogram as read at one moment: counts per upper bound,
// already cumulative (each at least the one before); count is the +Inf
// bucket.
struct tHistogramSample {
  std::string labels;  // label text as for samples, may be empty
  std::vector<double> bounds;
  std::vector<uint64_t> cumulative;  // one per bound
  uint64_t count = 0;
  double sum = 0;
};

struct tMetric {
  std::string name;  // [a-zA-Z_:][a-zA-Z0-9_:]*
  std::string help;
  std::string type;  // "gauge", "counter" or "histogram"
  // (label text such as kind="rtsp", value); empty labels: one plain sample.
  // Label texts come from metricLabels, which escapes the values.
  std::vector<std::pair<std::string, double>> samples;
  // type "histogram": its series (samples stays empty).
  std::vector<tHistogramSample> histograms = {};
};

// name="value" pairs joined by commas, values escaped for the text format
// (backslash, double quote, line feed); names must be valid label names.
std::string metricLabels(std::initializer_list<std::pair<std::string_view, std::string_view>> labels);

// A latency histogram that any thread feeds without a lock: one relaxed
// atomic add per bucket, count and sum. Readers may see an observation in
// its bucket before it is in the sum; the bucket counts stay consistent
// with each other because the count is their total.
class tHistogram {
 public:
  // Upper bounds in seconds, ascending.
  explicit tHistogram(std::vector<double> boundsSec);
  void observe(std::chrono::nanoseconds d);
  tHistogramSample read(std::string labels = {}) const;
  // Bounds for waits a person notices: 5 ms .. 30 s.
  static std::vector<double> latencyBounds();

 private:
  const std::vector<double> fbounds;
  std::vector<int64_t> fboundsNs;
  std::unique_ptr<std::atomic<uint64_t>[]> fbuckets;  // per bound, then above the last
  std::atomic<uint64_t> fsumNs{0};
};

// What a listening socket counts: connections open now and connections it
// refused because a cap was reached (connections, per address, RTSP slots).
struct tListenerReading {
  std::string listener;  // client, rtsp-live, rtsp-replay, console, linkage
  double connections = 0;
  double refused = 0;
};
// dozivo_listener_connections and dozivo_listener_refused_total.
std::vector<tMetric> listenerMetrics(const std::vector<tListenerReading>& listeners);

// Process-wide: how long one password check takes (the hash), by the port
// the login came in on.
enum class tLoginPort : uint8_t { Client, Console };
tHistogram& loginCheckHistogram(tLoginPort port);
// dozivo_login_check_seconds with both ports.
tMetric loginCheckMetric();
