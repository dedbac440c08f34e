// A request body's decoder on its own (velmor/mcp/http_body.hpp): the fault of a damaged coded
// body is the same however its bytes arrive.
#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <string_view>

#include "mcp/zlib_coded.hpp"
#include "velmor/mcp/http_body.hpp"
#include "velmor/mcp/peer_ledger.hpp"

namespace velmor::mcp {
namespace {

constexpr std::size_t kCap = 1000;

// Text that codes small, `n` bytes of it.
std::string text(std::size_t n) {
  std::string t;
  for (std::size_t i = 0; t.size() < n; ++i) t += std::to_string(i * 7919) + " ";
  return t.substr(0, n);
}

// `plain` coded, then damage: after a flush, bytes that no decoder reads as a block.
std::string damaged_zlib(const std::string& plain, bool gzip) {
  return zlib_coded(plain, gzip, Z_BEST_COMPRESSION, Z_SYNC_FLUSH) + "\xff\xff\xff\xff";  // a block of the reserved type
}

// With the smallest window, 1 KiB: brotli hands out what it decoded each time its window fills
// (and when it needs input), so what it decoded before the damage, but for less than a window, is
// handed out before it meets the damage.
std::string damaged_brotli(const std::string& plain) {
  BrotliEncoderState* s = BrotliEncoderCreateInstance(nullptr, nullptr, nullptr);
  BrotliEncoderSetParameter(s, BROTLI_PARAM_LGWIN, BROTLI_MIN_WINDOW_BITS);
  std::string out(BrotliEncoderMaxCompressedSize(plain.size()) + 16, '\0');
  size_t in_left = plain.size(), out_left = out.size();
  const auto* in = reinterpret_cast<const uint8_t*>(plain.data());
  auto* next = reinterpret_cast<uint8_t*>(out.data());
  while (in_left > 0 || BrotliEncoderHasMoreOutput(s))
    BrotliEncoderCompressStream(s, BROTLI_OPERATION_FLUSH, &in_left, &in, &out_left, &next, nullptr);
  BrotliEncoderDestroyInstance(s);
  out.resize(out.size() - out_left);
  return out + "\xff\xff\xff\xff";  // a meta-block header no encoder writes
}

// The fault once `raw` has arrived in pieces of `piece` bytes.
BodyFault decode(std::string_view coding, std::string_view raw, std::size_t piece) {
  PeerLedger ledger(std::size_t{1} << 20);
  BodyDecoder decoder(coding, kCap, ledger);
  for (std::size_t at = 0; at < raw.size(); at += piece) decoder.put(raw.substr(at, piece));
  return decoder.finish();
}

TEST(McpBodyDecoder, ADamagedBodyHasOneFaultHoweverItArrives) {
  struct Case {
    const char* what;
    std::string coding, raw;
    BodyFault fault;
  };
  const Case cases[] = {
      {"deflate past the cap before the damage", "deflate", damaged_zlib(text(4 * kCap), false), BodyFault::too_large},
      {"gzip past the cap before the damage", "gzip", damaged_zlib(text(4 * kCap), true), BodyFault::too_large},
      {"br past the cap before the damage", "br", damaged_brotli(text(4 * kCap)), BodyFault::too_large},
      {"deflate within the cap", "deflate", damaged_zlib(text(kCap / 2), false), BodyFault::corrupt},
      {"br within the cap", "br", damaged_brotli(text(kCap / 2)), BodyFault::corrupt},
  };
  for (const Case& c : cases) {
    for (const std::size_t piece : {c.raw.size(), c.raw.size() / 2, std::size_t{1}})
      EXPECT_EQ(decode(c.coding, c.raw, piece), c.fault) << c.what << ", in pieces of " << piece << " bytes";
  }
}

}  // namespace
}  // namespace velmor::mcp
