// HTTP Digest arithmetic (RFC 7616, RFC 2617) shared by the user manager,
// which stores each user's HA1 when it sees a clear password, and the RTSP
// servers, which check players' answers against it. Pure, thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

enum class tDigestAlgo : unsigned char { Md5, Sha256 };

// The realm our HA1 values are computed for. Changing it invalidates every
// stored HA1 (users then need one login to get new ones).
inline constexpr std::string_view kDigestRealm = "Dozivo";

// "MD5" / "SHA-256", as the algorithm parameter names them.
std::string_view digestAlgoName(tDigestAlgo a);
// From an algorithm parameter (case-insensitive); absent means MD5.
std::optional<tDigestAlgo> digestAlgoOf(std::string_view name);

// Lower-case hex of the hash of data.
std::string digestHex(tDigestAlgo a, std::string_view data);
// H(user:realm:password).
std::string digestHa1(tDigestAlgo a, std::string_view user, std::string_view realm, std::string_view pass);
// The expected response. With qop "auth": H(HA1:nonce:nc:cnonce:qop:H(method:uri));
// with an empty qop (RFC 2069): H(HA1:nonce:H(method:uri)).
std::string digestResponse(tDigestAlgo a, std::string_view ha1, std::string_view nonce, std::string_view nc,
                           std::string_view cnonce, std::string_view qop, std::string_view method,
                           std::string_view uri);
// HMAC-SHA256 of data, raw 32 bytes.
std::string hmacSha256(std::string_view key, std::string_view data);
// Constant-time equality of two texts of the same length (false otherwise).
bool digestEqual(std::string_view a, std::string_view b);
