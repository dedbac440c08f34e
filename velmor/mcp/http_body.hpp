#pragma once
// Request bodies as the MCP server's connection layer reads them (internal to velmor/mcp): kept
// as their bytes arrive, held to the body cap, and counted in the server's ledger of what peers
// hold (peer_ledger.hpp) as their storage grows, so that many bodies arriving at once cannot hold
// more memory than its limit.
//
// A body is kept as it was sent: this server takes no content coding, since MCP clients post
// plain JSON and a decoder would hold memory and spend time no count of what the peer sent can
// see. The listener refuses a coded body (uncoded() below) from its header, before any of it is
// read: 415 with "Accept-Encoding: identity" (RFC 9110, 12.5.3 and 15.5.16), the connection
// closed after. So every byte kept here is one the peer sent, and the cap and the ledger count
// what is really there. A request without body has nothing coded and is served whatever the
// field says.
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "velmor/mcp/peer_ledger.hpp"
#include "velmor/mcp/server.hpp"

namespace velmor::mcp {

enum class BodyFault {
  none,
  too_large,    // the body passed the cap
  past_budget,  // the body alone passes the whole budget: no retry can succeed
  ledger_full,  // the shared budget has no room for it now
};

// Whether a Content-Encoding field's value names no coding: empty, or a list of nothing but
// "identity" (any case, "identity, IDENTITY" too), the name HTTP gives no coding at all. A
// request is uncoded when every Content-Encoding field it carries is; any other value, a
// malformed list included, names a coding this server does not take.
bool uncoded(std::string_view content_encoding);

// One request's body, counted in the ledger by one hold: its storage as it grows, then the
// parsed form its handler builds (take_room). The hold lives as long as the body, also after
// take() has handed the text on (the text lives on in the request its handler reads), but for
// what hand_over() passes on to the answer.
class RequestBody {
 public:
  RequestBody(std::size_t cap, PeerLedger& ledger);
  RequestBody(const RequestBody&) = delete;
  RequestBody& operator=(const RequestBody&) = delete;

  // Told the body's announced length (its Content-Length), before any of it is read. A body
  // that cannot fit is refused at once: past_budget when it alone would pass the whole ledger's
  // limit, ledger_full when the room free now cannot hold it. Nothing is taken: a peer that
  // announces much and sends little holds what it sent. The length only caps how far the
  // storage grows.
  BodyFault announce_length(std::size_t length);
  // Keeps more of the body. The storage grows by doubling, up to the announced length or the
  // cap, each growth taken from the ledger before it is made (or, short of room for the
  // doubling, just what the bytes need). Past the cap: too_large, and nothing of `bytes` kept.
  BodyFault put(std::string_view bytes);
  std::string take() { return std::move(text_); }
  // More of the ledger for what the body becomes (its parsed form): HttpRequest::take_room.
  Room take_room(std::size_t n) { return hold_.take(n); }
  // A hold of `n` bytes that outlives the body, for the answer made from it: what the body
  // holds passes on to it first (ByteHold::split).
  ByteHold hand_over(std::size_t n) { return hold_.split(n); }
  // What this body holds in the ledger now, raw and parsed.
  std::size_t held() const { return hold_.held(); }

 private:
  PeerLedger& ledger_;
  const std::size_t cap_;
  std::size_t bound_;       // how far the storage may grow: the cap, or the announced length
  std::size_t stored_ = 0;  // of the hold: the storage's size, as it was taken
  ByteHold hold_;
  std::string text_;
};

}  // namespace velmor::mcp
