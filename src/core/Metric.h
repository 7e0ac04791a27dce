// One metric as /metrics exposes it: the modules that count something fill
// these, the web module writes them out.
#pragma once

#include <string>
#include <utility>
#include <vector>

struct tMetric {
  std::string name;  // [a-zA-Z_:][a-zA-Z0-9_:]*
  std::string help;
  std::string type;  // "gauge" or "counter"
  // (label text such as kind="rtsp", value); empty labels: one plain sample.
  std::vector<std::pair<std::string, double>> samples;
};
