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

bool BodyBudget::take(std::size_t n) {
  std::size_t used = used_.load();
  do {
    if (n > limit_ || used > limit_ - n) return false;
  } while (!used_.compare_exchange_weak(used, used + n));
  return true;
}

void BodyBudget::give_back(std::size_t n) { used_.fetch_sub(n); }

BudgetHold& BudgetHold::operator=(BudgetHold&& other) noexcept {
  if (this != &other) {
    release();
    budget_ = std::exchange(other.budget_, nullptr);
    counted_ = std::exchange(other.counted_, 0);
  }
  return *this;
}

void BudgetHold::release() {
  if (budget_) budget_->give_back(counted_);
  budget_ = nullptr;
  counted_ = 0;
}

BodyDecoder::BodyDecoder(std::string_view content_encoding, std::size_t cap, BodyBudget& budget)
    : cap_(cap), budget_(budget) {
  const std::string coding = text::ascii_lower(content_encoding);
  if (coding == "gzip" || coding == "x-gzip" || coding == "deflate")
    inflater_ = std::make_unique<ZlibInflater>();
  else if (coding == "br")
    inflater_ = std::make_unique<BrotliInflater>();
  else if (!is_identity(coding))
    fault_ = BodyFault::unsupported_encoding;
}

BodyDecoder::~BodyDecoder() { budget_.give_back(taken_); }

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
  if (const BodyFault f = fault_of(take_room(length)); f != BodyFault::none) return f;
  announced_ = length;
  text_.reserve(length);
  return BodyFault::none;
}

BodyFault BodyDecoder::keep(const char* data, std::size_t n) {
  if (n > cap_ - text_.size()) return BodyFault::too_large;
  const std::size_t prepaid = std::min(n, announced_);
  if (const BodyFault f = fault_of(take_room(n - prepaid)); f != BodyFault::none) return f;
  announced_ -= prepaid;
  text_.append(data, n);
  return BodyFault::none;
}

Room BodyDecoder::take_room(std::size_t n) {
  if (n > budget_.limit() - taken_) return Room::never;
  if (!budget_.take(n)) return Room::busy;
  taken_ += n;
  return Room::granted;
}

BudgetHold BodyDecoder::hand_over(std::size_t n) {
  const std::size_t kept = std::min(n, taken_);
  taken_ -= kept;
  budget_.add(n - kept);
  return BudgetHold(budget_, n);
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
