// Base64 (RFC 4648, with padding) for the camera sources: Basic
// authorization, WS-Security nonces and digests. Pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace dozivo::sources {

std::string base64Encode(std::string_view raw);
// nullopt on a character outside the alphabet or a bad length.
std::optional<std::string> base64Decode(std::string_view text);

}  // namespace dozivo::sources
