// The console's page files, compiled into the binary from src/web/assets.
//
// The files are turned into byte arrays at build time by EmbedAssets.cmake.
#pragma once

#include <span>
#include <string_view>

namespace dozivo::web {

struct tWebAsset {
  std::string_view path;  // "/app.js"
  std::string_view type;  // Content-Type
  std::string_view body;
};

std::span<const tWebAsset> webAssets();

inline const tWebAsset* findAsset(std::string_view path) {
  for (const auto& a : webAssets())
    if (a.path == path) return &a;
  return nullptr;
}

}  // namespace dozivo::web
