/*
 * Keeps one request body within its cap and charges each growth of its storage to the peer ledger
 * through a single hold. announce_length may lower how far the storage grows, and put takes each
 * growth from the ledger before it reallocates the string.
 */
#include "velmor/mcp/http_body.hpp"

#include <algorithm>
#include <boost/beast/http/rfc7230.hpp>
#include <utility>

namespace velmor::mcp {

namespace {

// busy means room may free up later; never means no wait can help.
BodyFault fault_of(Room room) {
  switch (room) {
    case Room::granted: return BodyFault::none;
    case Room::busy: return BodyFault::ledger_full;
    case Room::never: break;
  }
  return BodyFault::past_budget;
}

}  // namespace

// An empty value yields an empty list, which validates, and all_of over nothing is true.
bool uncoded(std::string_view content_encoding) {
  namespace bhttp = boost::beast::http;
  const bhttp::opt_token_list codings({content_encoding.data(), content_encoding.size()});
  return bhttp::validate_list(codings) &&
         std::all_of(codings.begin(), codings.end(), [](auto coding) { return boost::beast::iequals(coding, "identity"); });
}

RequestBody::RequestBody(std::size_t cap, PeerLedger& ledger) : ledger_(ledger), cap_(cap), bound_(cap), hold_(ledger) {}

BodyFault RequestBody::announce_length(std::size_t length) {
  // bound_ stays at the cap.
  if (length > cap_) return BodyFault::none;  // past the cap: refused by the parser's limit
  bound_ = length;
  return fault_of(ledger_.room_for(length));
}

BodyFault RequestBody::put(std::string_view bytes) {
  // Written as a subtraction so the sum cannot overflow; text_ never passes cap_.
  if (bytes.size() > cap_ - text_.size()) return BodyFault::too_large;
  const std::size_t needed = text_.size() + bytes.size();
  if (needed > stored_) {
    // With bound 1000: at stored 0 and needed 100 it grows to 100; at stored 100 and needed 150 it
    // doubles to 200; once stored passes 500 it jumps to 1000.
    std::size_t grown = std::max(needed, stored_ > bound_ / 2 ? bound_ : 2 * stored_);
    Room room = hold_.take(grown - stored_);
    // Short of room for the full step, only what the bytes need is asked.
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
  text_.append(bytes);
  return BodyFault::none;
}

}  // namespace velmor::mcp
