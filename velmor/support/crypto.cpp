#include "velmor/support/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <climits>

#include "velmor/support/errors.hpp"
#include "velmor/support/shared_library.hpp"

namespace velmor::crypto {
namespace {

std::string hex(const unsigned char* bytes, std::size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(2 * n, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 0xf];
  }
  return out;
}

const unsigned char* bytes_of(std::string_view s) {
  // OpenSSL reads a null key pointer as "no key given"; an empty key is a key all the same.
  static const unsigned char empty = 0;
  return s.empty() ? &empty : reinterpret_cast<const unsigned char*>(s.data());
}

// libcrypto is loaded by the first call that needs it, not with this library: most processes
// never hash, sign or draw a secret, and loading it (with its relocations) would cost every
// one of them at its start. The functions used below, bound by name.
static_assert(OPENSSL_VERSION_MAJOR == 3, "the library name below is OpenSSL 3's");
struct Crypto {
  decltype(&::EVP_Digest) digest;
  decltype(&::EVP_sha256) sha256;
  decltype(&::HMAC) hmac;
  decltype(&::RAND_bytes) rand_bytes;
  decltype(&::CRYPTO_memcmp) memcmp;
};

void bind_crypto(shared_library::Library& library, Crypto& c) {
  library.bind(c.digest, "EVP_Digest");
  library.bind(c.sha256, "EVP_sha256");
  library.bind(c.hmac, "HMAC");
  library.bind(c.rand_bytes, "RAND_bytes");
  library.bind(c.memcmp, "CRYPTO_memcmp");
}

// Loaded once, by the first call that needs it; a failure is raised again at each call. Never
// unloaded.
const Crypto& libcrypto() {
  static const shared_library::Loaded<Crypto> loaded("libcrypto.so.3", "cryptography library", bind_crypto);
  return loaded.get();
}

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<signed char, 256> decoding_table() {
  std::array<signed char, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<signed char>(i);
  return t;
}

}  // namespace

std::string sha256_hex(std::string_view data) {
  const Crypto& c = libcrypto();
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (c.digest(bytes_of(data), data.size(), md, &len, c.sha256(), nullptr) != 1)
    throw RuntimeError("SHA-256 failed");
  return hex(md, len);
}

std::string hmac_sha256_hex(std::string_view key, std::string_view data) {
  if (key.size() > INT_MAX) throw ValueError("HMAC key too long");
  const Crypto& c = libcrypto();
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!c.hmac(c.sha256(), bytes_of(key), static_cast<int>(key.size()), bytes_of(data), data.size(), md, &len))
    throw RuntimeError("HMAC-SHA256 failed");
  return hex(md, len);
}

std::string random_bytes(std::size_t count) {
  const Crypto& c = libcrypto();
  std::string out(count, '\0');
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  for (std::size_t done = 0; done < count;) {
    int n = static_cast<int>(std::min<std::size_t>(count - done, INT_MAX));
    if (c.rand_bytes(p + done, n) != 1) throw RuntimeError("the secure random source failed");
    done += static_cast<std::size_t>(n);
  }
  return out;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && libcrypto().memcmp(bytes_of(a), bytes_of(b), a.size()) == 0;
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out += {kAlphabet[v >> 18], kAlphabet[v >> 12 & 63], kAlphabet[v >> 6 & 63], kAlphabet[v & 63]};
  }
  if (std::size_t rest = bytes.size() - i; rest > 0) {
    unsigned v = at(i) << 16 | (rest == 2 ? at(i + 1) << 8 : 0);
    out += {kAlphabet[v >> 18], kAlphabet[v >> 12 & 63], rest == 2 ? kAlphabet[v >> 6 & 63] : '=', '='};
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  static constexpr auto table = decoding_table();
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  unsigned v = 0;
  for (std::size_t i = 0; i < text.size() - pad; ++i) {
    signed char d = table[static_cast<unsigned char>(text[i])];
    if (d < 0) return std::nullopt;  // also a third '=' or one in the middle
    v = v << 6 | static_cast<unsigned>(d);
    if (i % 4 == 3) {
      out += {static_cast<char>(v >> 16), static_cast<char>(v >> 8 & 255), static_cast<char>(v & 255)};
      v = 0;
    }
  }
  if (pad == 1) out += {static_cast<char>(v >> 10), static_cast<char>(v >> 2 & 255)};
  if (pad == 2) out += static_cast<char>(v >> 4);
  return out;
}

}  // namespace velmor::crypto
