#pragma once
// Request bodies as the MCP server's connection layer reads them (internal to velmor/mcp):
// decoded from their Content-Encoding while the bytes arrive, held to the body cap by their
// decoded size (a small compressed body cannot unpack into a large one), and counted against
// one budget that every connection of the server shares, so that many bodies arriving at once
// cannot hold more memory than the budget. The answers made from them count in the same budget
// until written, so that peers that read nothing cannot pile answers up beside new bodies.
//
// Codings: none ("identity" or absent), "gzip" (also "x-gzip") and "deflate" (zlib-wrapped, as
// HTTP defines it; either wrapper is accepted for both), "br". One coding only: a list of them,
// or any other, is refused as unsupported.
//
// A damaged coded body is too_large, not corrupt, when what it decoded before the damage passed
// the cap, however its bytes arrived. Brotli hands out what it decodes only as its window (up
// to 16 MiB) fills and where its input runs out, though: for br, the bytes it decoded last
// before the damage, less than a window, count only where the body's bytes paused among them.
#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "velmor/mcp/server.hpp"

namespace velmor::mcp {

enum class BodyFault {
  none,
  too_large,             // the decoded body passed the cap
  past_budget,           // the body alone passes the whole budget: no retry can succeed
  over_budget,           // the shared budget has no room for it now
  unsupported_encoding,  // a Content-Encoding this server does not decode
  corrupt,               // the coded stream is malformed or ends early
};

// Whether a body with this Content-Encoding (trimmed, empty when absent) is sent as it is.
bool is_identity(std::string_view content_encoding);

// The raw bytes a body may take on the wire when its decoded bytes stay within `cap`: the cap
// itself as it is sent, and room for what a coding may add to it when `coded` (stored or
// fixed-Huffman deflate blocks grow their input by up to an eighth, brotli's by less).
std::size_t raw_body_limit(std::size_t cap, bool coded);

// The bytes of request bodies held at once, across connections. Any thread.
class BodyBudget {
 public:
  explicit BodyBudget(std::size_t limit) : limit_(limit) {}
  // Takes `n` bytes, or nothing and false when that would pass the limit.
  bool take(std::size_t n);
  // Counts `n` bytes even past the limit: for what exists already and must be held until it
  // goes (an answer), while the limit keeps new bodies out meanwhile.
  void add(std::size_t n) { used_.fetch_add(n); }
  void give_back(std::size_t n);
  std::size_t in_use() const { return used_.load(); }
  std::size_t limit() const { return limit_; }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> used_{0};
};

// Bytes counted in a budget for as long as the object lives: an answer's, until written.
class BudgetHold {
 public:
  BudgetHold() = default;
  // Adopts `counted` bytes already counted in `budget`.
  BudgetHold(BodyBudget& budget, std::size_t counted) : budget_(&budget), counted_(counted) {}
  ~BudgetHold() { release(); }
  BudgetHold(BudgetHold&& other) noexcept
      : budget_(std::exchange(other.budget_, nullptr)), counted_(std::exchange(other.counted_, 0)) {}
  BudgetHold& operator=(BudgetHold&& other) noexcept;
  void release();

 private:
  BodyBudget* budget_ = nullptr;
  std::size_t counted_ = 0;
};

// One request's body. The budget it took stays taken until the decoder is destroyed, also
// after take() has handed the text on (the text lives on in the request its handler reads),
// but for what hand_over() passes on to the answer.
class BodyDecoder {
 public:
  // `content_encoding`: the header's value, trimmed (empty when absent).
  BodyDecoder(std::string_view content_encoding, std::size_t cap, BodyBudget& budget);
  ~BodyDecoder();
  BodyDecoder(const BodyDecoder&) = delete;
  BodyDecoder& operator=(const BodyDecoder&) = delete;

  // unsupported_encoding when the coding was refused, else none.
  BodyFault fault() const { return fault_; }
  // Told the body's announced length (its Content-Length), before any of it is read. An
  // uncoded body takes that length from the budget at once and is kept in one block of that
  // size, so that it holds no more memory than the budget grants however its bytes come; a coded
  // one is counted by its decoded bytes as they come, since its length says nothing of them.
  // A length past the cap takes nothing: the caller refuses it. past_budget or over_budget when
  // the budget has no room, and then nothing is taken or stored.
  BodyFault announce_length(std::size_t length);
  // Decodes more raw bytes; the first fault sticks.
  BodyFault put(std::string_view raw);
  // The raw body has ended: a coded stream that began and has not ended is corrupt. No bytes at
  // all are the empty body, whatever its coding, as a body of length 0 is.
  BodyFault finish();
  std::string take() { return std::move(text_); }
  // More of the budget for what the body becomes (its parsed form), held as the bytes are:
  // HttpRequest::take_room. Nothing is taken when the answer is not `granted`.
  Room take_room(std::size_t n);
  // Hands `n` bytes of what this body holds on to a hold that outlives it: the answer made from
  // it. Beyond what the body holds, the rest is counted even past the limit (BodyBudget::add).
  BudgetHold hand_over(std::size_t n);
  // The budget this body holds now, raw and parsed.
  std::size_t held() const { return taken_; }

  struct Inflater;  // a coded stream's decoder, defined beside this class

 private:
  BodyFault keep(const char* data, std::size_t n);
  BodyFault put_coded(std::string_view raw);

  const std::size_t cap_;
  BodyBudget& budget_;
  std::size_t taken_ = 0;
  std::size_t announced_ = 0;  // of taken_: the announced length, before its bytes came
  std::string text_;
  BodyFault fault_ = BodyFault::none;
  bool raw_seen_ = false;
  std::unique_ptr<Inflater> inflater_;  // none for an identity body
};

}  // namespace velmor::mcp
