/*
 * Builds label text for the metrics output, a lock-free latency histogram that observers feed and
 * read() snapshots into cumulative counts, and the listener and login-check metric families from
 * their readings.
 */
#include "core/Metric.h"

#include <algorithm>

std::string metricLabels(std::initializer_list<std::pair<std::string_view, std::string_view>> labels) {
  std::string out;
  for (const auto& [name, value] : labels) {
    if (!out.empty()) out += ',';
    out += name;
    out += "=\"";
    // Only backslash, double quote and line feed are escaped, so a value a"b is written a\"b.
    for (char c : value) {
      if (c == '\\')
        out += "\\\\";
      else if (c == '"')
        out += "\\\"";
      else if (c == '\n')
        out += "\\n";
      else
        out += c;
    }
    out += '"';
  }
  return out;
}

tHistogram::tHistogram(std::vector<double> boundsSec)
    : fbounds(std::move(boundsSec)), fbuckets(std::make_unique<std::atomic<uint64_t>[]>(fbounds.size() + 1)) {
  fboundsNs.reserve(fbounds.size());
  // Bounds in nanoseconds, truncated: 0.005 becomes 5000000.
  for (double b : fbounds) fboundsNs.push_back(static_cast<int64_t>(b * 1e9));
}

void tHistogram::observe(std::chrono::nanoseconds d) {
  // Negative durations are counted as zero.
  const int64_t ns = std::max<int64_t>(d.count(), 0);
  // lower_bound finds the first bound at or above ns, so a duration equal to a bound lands in that
  // bucket: with latencyBounds, exactly 5 ms goes to bucket 0, 6 ms to bucket 1 (10 ms), 40 s to
  // bucket 12, above the last bound.
  const auto it = std::lower_bound(fboundsNs.begin(), fboundsNs.end(), ns);
  fbuckets[size_t(it - fboundsNs.begin())].fetch_add(1, std::memory_order_relaxed);
  fsumNs.fetch_add(uint64_t(ns), std::memory_order_relaxed);
}

tHistogramSample tHistogram::read(std::string labels) const {
  tHistogramSample s;
  s.labels = std::move(labels);
  s.bounds = fbounds;
  s.cumulative.reserve(fbounds.size());
  uint64_t total = 0;
  for (size_t i = 0; i < fbounds.size(); ++i) {
    total += fbuckets[i].load(std::memory_order_relaxed);
    s.cumulative.push_back(total);
  }
  // count is the cumulative total plus the bucket above the last bound.
  s.count = total + fbuckets[fbounds.size()].load(std::memory_order_relaxed);
  s.sum = double(fsumNs.load(std::memory_order_relaxed)) / 1e9;
  return s;
}

std::vector<double> tHistogram::latencyBounds() {
  return {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30};
}

std::vector<tMetric> listenerMetrics(const std::vector<tListenerReading>& listeners) {
  tMetric open{"dozivo_listener_connections", "Connections open now on each listener.", "gauge", {}};
  tMetric refused{"dozivo_listener_refused_total",
                  "Connections each listener refused because one of its caps was reached.",
                  "counter",
                  {}};
  for (const auto& l : listeners) {
    const std::string labels = metricLabels({{"listener", l.listener}});
    open.samples.emplace_back(labels, l.connections);
    refused.samples.emplace_back(labels, l.refused);
  }
  return {std::move(open), std::move(refused)};
}

tHistogram& loginCheckHistogram(tLoginPort port) {
  // Function-local statics: one histogram per port, built on the first call and shared by every
  // thread after it.
  static tHistogram client(tHistogram::latencyBounds()), console(tHistogram::latencyBounds());
  return port == tLoginPort::Client ? client : console;
}

tMetric loginCheckMetric() {
  // Each call snapshots both ports' histograms at that moment.
  return {"dozivo_login_check_seconds",
          "Time one password check took, by the port the login came in on.",
          "histogram",
          {},
          {loginCheckHistogram(tLoginPort::Client).read(metricLabels({{"port", "client"}})),
           loginCheckHistogram(tLoginPort::Console).read(metricLabels({{"port", "console"}}))}};
}
