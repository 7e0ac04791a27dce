// The device layer's counters for /metrics: the downstream nodes by link
// state, and the live streams with their viewers and frames.
//
// Threads: any; reads the published node snapshots and atomic counters.
#pragma once

#include <vector>

#include "core/Metric.h"

class tDeviceMan;

// dozivo_downstream_nodes, and per top-level node (labels node and address):
// link up, reconnects, running streams (man may be null: every count 0).
std::vector<tMetric> nodeMetrics(const tDeviceMan* man);
// dozivo_live_*: streams, viewers by kind, frames and bytes.
std::vector<tMetric> liveMetrics(const tDeviceMan* man);
