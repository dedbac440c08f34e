#include "velmor/mcp/http_body.hpp"

#include <brotli/decode.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <utility>

#include "velmor/support/text.hpp"

namespace velmor::mcp {

namespace {

// Decoded bytes come out in pieces of this size, so the cap is checked before a compressed
// stream can unpack far past it.
constexpr std::size_t kPiece = 16 * 1024;

// What a coding may add to a body, beyond a quarter of its size: wrappers and block headers.
constexpr std::size_t kCodingSlack = 4096;

using Emit = std::function<BodyFault(const char*, std::size_t)>;

}  // namespace

struct BodyDecoder::Inflater {
  virtual ~Inflater() = default;
  virtual BodyFault inflate(std::string_view raw, const Emit& emit) = 0;
  bool ended = false;
};

namespace {

class ZlibInflater final : public BodyDecoder::Inflater {
 public:
  // 15 bits of window, +32: the zlib or the gzip wrapper, whichever the stream starts with.
  ZlibInflater() { ok_ = inflateInit2(&z_, 15 + 32) == Z_OK; }
  ~ZlibInflater() override {
    if (ok_) inflateEnd(&z_);
  }

  BodyFault inflate(std::string_view raw, const Emit& emit) override {
    if (!ok_ || (ended && !raw.empty())) return BodyFault::corrupt;
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
    z_.avail_in = static_cast<uInt>(raw.size());
    std::array<char, kPiece> out;
    while (!ended && (z_.avail_in > 0 || z_.avail_out == 0)) {
      z_.next_out = reinterpret_cast<Bytef*>(out.data());
      z_.avail_out = static_cast<uInt>(out.size());
      const int rc = ::inflate(&z_, Z_NO_FLUSH);
      // What a failing call decoded counts first: the fault is then the same however the bytes
      // were split, since the same bytes decode before the damage.
      if (BodyFault f = emit(out.data(), out.size() - z_.avail_out); f != BodyFault::none) return f;
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) return BodyFault::corrupt;
      ended = rc == Z_STREAM_END;
      if (rc == Z_BUF_ERROR) break;  // no progress possible: it needs more input
    }
    return ended && z_.avail_in > 0 ? BodyFault::corrupt : BodyFault::none;
  }

 private:
  z_stream z_{};
  bool ok_ = false;
};

class BrotliInflater final : public BodyDecoder::Inflater {
 public:
  BrotliInflater() : state_(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr)) {}
  ~BrotliInflater() override {
    if (state_) BrotliDecoderDestroyInstance(state_);
  }

  BodyFault inflate(std::string_view raw, const Emit& emit) override {
    if (!state_ || (ended && !raw.empty())) return BodyFault::corrupt;
    const auto* in = reinterpret_cast<const uint8_t*>(raw.data());
    size_t in_left = raw.size();
    std::array<char, kPiece> out;
    for (;;) {
      auto* next = reinterpret_cast<uint8_t*>(out.data());
      size_t out_left = out.size();
      const BrotliDecoderResult rc = BrotliDecoderDecompressStream(state_, &in_left, &in, &out_left, &next, nullptr);
      if (BodyFault f = emit(out.data(), out.size() - out_left); f != BodyFault::none) return f;  // as above
      if (rc == BROTLI_DECODER_RESULT_ERROR) return BodyFault::corrupt;
      if (rc == BROTLI_DECODER_RESULT_SUCCESS) {
        ended = true;
        return in_left > 0 ? BodyFault::corrupt : BodyFault::none;
      }
      if (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) return BodyFault::none;
    }
  }

 private:
  BrotliDecoderState* state_;
};

}  // namespace

bool is_identity(std::string_view content_encoding) {
  return content_encoding.empty() || text::ascii_lower(content_encoding) == "identity";
}

std::size_t raw_body_limit(std::size_t cap, bool coded) {
  if (!coded) return cap;
  const std::size_t room = cap / 4 + kCodingSlack;
  return cap > SIZE_MAX - room ? SIZE_MAX : cap + room;
}

BodyDecoder::BodyDecoder(std::string_view content_encoding, std::size_t cap, PeerLedger& ledger)
    : ledger_(ledger), cap_(cap), bound_(cap), hold_(ledger) {
  const std::string coding = text::ascii_lower(content_encoding);
  if (coding == "gzip" || coding == "x-gzip" || coding == "deflate")
    inflater_ = std::make_unique<ZlibInflater>();
  else if (coding == "br")
    inflater_ = std::make_unique<BrotliInflater>();
  else if (!is_identity(coding))
    fault_ = BodyFault::unsupported_encoding;
}

BodyDecoder::~BodyDecoder() = default;

namespace {

BodyFault fault_of(Room room) {
  switch (room) {
    case Room::granted: return BodyFault::none;
    case Room::busy: return BodyFault::over_budget;
    case Room::never: break;
  }
  return BodyFault::past_budget;
}

}  // namespace

BodyFault BodyDecoder::announce_length(std::size_t length) {
  if (inflater_ || length > cap_) return BodyFault::none;  // a coded length says nothing; past the cap: refused
  bound_ = length;
  return fault_of(ledger_.room_for(length));
}

BodyFault BodyDecoder::keep(const char* data, std::size_t n) {
  if (n > cap_ - text_.size()) return BodyFault::too_large;
  const std::size_t needed = text_.size() + n;
  if (needed > stored_) {
    std::size_t grown = std::max(needed, stored_ > bound_ / 2 ? bound_ : 2 * stored_);
    Room room = hold_.take(grown - stored_);
    if (room != Room::granted && grown > needed) {
      grown = needed;
      room = hold_.take(grown - stored_);
    }
    if (const BodyFault f = fault_of(room); f != BodyFault::none) return f;
    // A new block of exactly the size taken: growing the string in place could round it up.
    std::string storage;
    storage.reserve(grown);
    storage.append(text_);
    text_.swap(storage);
    stored_ = grown;
  }
  text_.append(data, n);
  return BodyFault::none;
}

BodyFault BodyDecoder::put(std::string_view raw) {
  raw_seen_ = raw_seen_ || !raw.empty();
  if (fault_ == BodyFault::none) fault_ = inflater_ ? put_coded(raw) : keep(raw.data(), raw.size());
  return fault_;
}

BodyFault BodyDecoder::put_coded(std::string_view raw) {
  return inflater_->inflate(raw, [this](const char* data, std::size_t n) { return keep(data, n); });
}

BodyFault BodyDecoder::finish() {
  if (fault_ == BodyFault::none && inflater_ && raw_seen_ && !inflater_->ended) fault_ = BodyFault::corrupt;
  return fault_;
}

}  // namespace velmor::mcp
