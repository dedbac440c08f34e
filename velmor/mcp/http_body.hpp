#pragma once
// Request bodies as the MCP server's connection layer reads them (internal to velmor/mcp):
// decoded from their Content-Encoding while the bytes arrive, held to the body cap by their
// decoded size (a small compressed body cannot unpack into a large one), and counted in the
// server's ledger of what peers hold (peer_ledger.hpp) as their storage grows, so that many
// bodies arriving at once cannot hold more memory than its limit.
//
// Codings: none ("identity" or absent), "gzip" (also "x-gzip") and "deflate" (zlib-wrapped, as
// HTTP defines it; either wrapper is accepted for both), "br". One coding only: a list of them,
// or any other, is refused as unsupported.
//
// A damaged coded body is too_large, not corrupt, when what it decoded before the damage passed
// the cap, however its bytes arrived. Brotli hands out what it decodes only as its window (up
// to 16 MiB) fills and where its input runs out, though: for br, the bytes it decoded last
// before the damage, less than a window, count only where the body's bytes paused among them.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "velmor/mcp/peer_ledger.hpp"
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

// One request's body, counted in the ledger by one hold: its storage as it grows, then the
// parsed form its handler builds (take_room). The hold lives as long as the decoder, also after
// take() has handed the text on (the text lives on in the request its handler reads), but for
// what hand_over() passes on to the answer.
class BodyDecoder {
 public:
  // `content_encoding`: the header's value, trimmed (empty when absent).
  BodyDecoder(std::string_view content_encoding, std::size_t cap, PeerLedger& ledger);
  ~BodyDecoder();
  BodyDecoder(const BodyDecoder&) = delete;
  BodyDecoder& operator=(const BodyDecoder&) = delete;

  // unsupported_encoding when the coding was refused, else none.
  BodyFault fault() const { return fault_; }
  // Told the body's announced length (its Content-Length), before any of it is read. An
  // uncoded body that cannot fit is refused at once: past_budget when it alone would pass the
  // whole ledger's limit, over_budget when the room free now cannot hold it. Nothing is taken:
  // a peer that announces much and sends little holds what it sent. The length only caps how
  // far the storage grows. A coded body's length says nothing of its decoded bytes: none.
  BodyFault announce_length(std::size_t length);
  // Decodes more raw bytes; the first fault sticks. The storage grows by doubling, up to the
  // announced length or the cap, each growth taken from the ledger before it is made (or, short
  // of room for the doubling, just what the bytes need).
  BodyFault put(std::string_view raw);
  // The raw body has ended: a coded stream that began and has not ended is corrupt. No bytes at
  // all are the empty body, whatever its coding, as a body of length 0 is.
  BodyFault finish();
  std::string take() { return std::move(text_); }
  // More of the ledger for what the body becomes (its parsed form): HttpRequest::take_room.
  Room take_room(std::size_t n) { return hold_.take(n); }
  // A hold of `n` bytes that outlives the decoder, for the answer made from the body: what the
  // body holds passes on to it first (ByteHold::split).
  ByteHold hand_over(std::size_t n) { return hold_.split(n); }
  // What this body holds in the ledger now, raw and parsed.
  std::size_t held() const { return hold_.held(); }

  struct Inflater;  // a coded stream's decoder, defined beside this class

 private:
  BodyFault keep(const char* data, std::size_t n);
  BodyFault put_coded(std::string_view raw);

  PeerLedger& ledger_;
  const std::size_t cap_;
  std::size_t bound_;       // how far the storage may grow: the cap, or the announced length
  std::size_t stored_ = 0;  // of the hold: the storage's size, as it was taken
  ByteHold hold_;
  std::string text_;
  BodyFault fault_ = BodyFault::none;
  bool raw_seen_ = false;
  std::unique_ptr<Inflater> inflater_;  // none for an identity body
};

}  // namespace velmor::mcp
