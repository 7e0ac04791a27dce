#include "core/Digest.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>

#include "core/TextCase.h"

namespace {

std::string hexOf(const unsigned char* p, unsigned n) {
  static const char* d = "0123456789abcdef";
  std::string s(size_t(n) * 2, '0');
  for (unsigned i = 0; i < n; ++i) {
    s[2 * size_t(i)] = d[p[i] >> 4];
    s[2 * size_t(i) + 1] = d[p[i] & 15];
  }
  return s;
}

}  // namespace

std::string_view digestAlgoName(tDigestAlgo a) {
  return a == tDigestAlgo::Sha256 ? "SHA-256" : "MD5";
}

std::optional<tDigestAlgo> digestAlgoOf(std::string_view name) {
  if (name.empty() || equalsNoCase(name, "MD5")) return tDigestAlgo::Md5;
  if (equalsNoCase(name, "SHA-256")) return tDigestAlgo::Sha256;
  return std::nullopt;
}

std::string digestHex(tDigestAlgo a, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  if (EVP_Digest(data.data(), data.size(), out, &n, a == tDigestAlgo::Sha256 ? EVP_sha256() : EVP_md5(), nullptr) != 1)
    return {};
  return hexOf(out, n);
}

std::string digestHa1(tDigestAlgo a, std::string_view user, std::string_view realm, std::string_view pass) {
  std::string s;
  s.reserve(user.size() + realm.size() + pass.size() + 2);
  s.append(user).append(":").append(realm).append(":").append(pass);
  std::string h = digestHex(a, s);
  OPENSSL_cleanse(s.data(), s.size());
  return h;
}

std::string digestResponse(tDigestAlgo a, std::string_view ha1, std::string_view nonce, std::string_view nc,
                           std::string_view cnonce, std::string_view qop, std::string_view method,
                           std::string_view uri) {
  const std::string ha2 = digestHex(a, std::string(method) + ":" + std::string(uri));
  std::string s(ha1);
  s.append(":").append(nonce).append(":");
  if (!qop.empty()) s.append(nc).append(":").append(cnonce).append(":").append(qop).append(":");
  s.append(ha2);
  return digestHex(a, s);
}

std::string hmacSha256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  if (!HMAC(EVP_sha256(), key.data(), int(key.size()), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
            out, &n))
    return {};
  return {reinterpret_cast<const char*>(out), n};
}

bool digestEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}
