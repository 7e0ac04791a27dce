// The camera sources' block of Dozivo.ini.
#pragma once

#include "core/Config.h"

struct tCamSourcesConfig {
  static constexpr const char* kTitle = "camera sources";
  // A pulled camera nobody watches any more is kept this long (seconds), so
  // a viewer who comes back reuses the running pull; 0: stopped at once.
  int CameraLingerSeconds = 10;
  // How often a camera nobody watches is asked whether it answers (seconds).
  int CameraCheckSeconds = 60;

  template <class V>
  void keys(V& v) {
    v.integer("CameraLingerSeconds", CameraLingerSeconds, 0, 3600, tBadValue::Clamp);
    v.integer("CameraCheckSeconds", CameraCheckSeconds, 5, 86400, tBadValue::Clamp);
  }
};
