// SipHash-1-3: one compression round per 8-byte word and three finalisation rounds, as its
// authors define the reduced variant. The key comes from getrandom(), which needs no file
// descriptor (a process at its descriptor limit still hashes) and no library of its own.
#include "velmor/support/keyed_hash.hpp"

#include <sys/random.h>

#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <random>

namespace velmor {

namespace {

struct SipKey {
  std::uint64_t k0, k1;
};

SipKey draw_key() {
  std::array<std::uint64_t, 2> words{};
  auto* bytes = reinterpret_cast<unsigned char*>(words.data());
  std::size_t have = 0;
  while (have < sizeof words) {
    const ssize_t got = getrandom(bytes + have, sizeof words - have, 0);
    if (got > 0) {
      have += static_cast<std::size_t>(got);
    } else if (errno != EINTR) {
      // A kernel without getrandom: the library's own source, which reads the system's.
      std::random_device device;
      for (auto& w : words) w = (std::uint64_t{device()} << 32) ^ device();
      break;
    }
  }
  return {words[0], words[1]};
}

const SipKey& process_key() {
  static const SipKey key = draw_key();
  return key;
}

struct SipState {
  std::uint64_t v0, v1, v2, v3;

  explicit SipState(const SipKey& k)
      : v0(k.k0 ^ 0x736f6d6570736575ULL),
        v1(k.k1 ^ 0x646f72616e646f6dULL),
        v2(k.k0 ^ 0x6c7967656e657261ULL),
        v3(k.k1 ^ 0x7465646279746573ULL) {}

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13) ^ v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16) ^ v2;
    v0 += v3;
    v3 = std::rotl(v3, 21) ^ v0;
    v2 += v1;
    v1 = std::rotl(v1, 17) ^ v2;
    v2 = std::rotl(v2, 32);
  }

  void absorb(std::uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }

  std::uint64_t finish() {
    v2 ^= 0xff;
    round();
    round();
    round();
    return v0 ^ v1 ^ v2 ^ v3;
  }
};

// The word as little-endian bytes, the order SipHash reads its input in.
std::uint64_t little_endian(std::uint64_t w) {
  if constexpr (std::endian::native == std::endian::big) return __builtin_bswap64(w);
  return w;
}

}  // namespace

std::uint64_t keyed_hash(std::string_view bytes) noexcept {
  SipState s(process_key());
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  for (; left >= 8; p += 8, left -= 8) {
    std::uint64_t m;
    std::memcpy(&m, p, 8);
    s.absorb(little_endian(m));
  }
  std::uint64_t last = std::uint64_t{bytes.size()} << 56;
  for (std::size_t i = 0; i < left; ++i) last |= std::uint64_t{static_cast<unsigned char>(p[i])} << (8 * i);
  s.absorb(last);
  return s.finish();
}

std::uint64_t keyed_hash(std::uint64_t word) noexcept {
  SipState s(process_key());
  s.absorb(word);
  s.absorb(std::uint64_t{8} << 56);
  return s.finish();
}

}  // namespace velmor
