// The superior platforms as other modules count them: a platform's index
// names its recording searches and its replay addresses.
#pragma once

namespace dozivo::ports {

class tPlatforms {
 public:
  virtual ~tPlatforms() = default;
  virtual int platformCount() const = 0;  // configured platforms (any thread)
};

}  // namespace dozivo::ports
