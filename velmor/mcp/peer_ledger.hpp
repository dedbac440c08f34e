#pragma once
// The one ledger of what the MCP server holds for its peers (internal to velmor/mcp): the places
// their connections take, and the bytes their request bodies, the parsed forms of those bodies
// and their unwritten answers hold, all peers together. The listener (http_listener.cpp) keeps
// one for its whole life; the holds below are the only way in or out of it.
//
// The invariant: a thing a peer makes the server keep is counted from the moment it exists until
// the moment it is freed, by a hold that lives exactly as long as the thing: nothing is counted
// before it exists, nothing after it is freed. So the counts read at any moment are what peers
// hold at that moment, and each bound below is checked against what is really there.
//
// What a peer can make the server hold, its count here, the count's owner, and the bound:
// - A connection: its socket, deadline timer, parser and the header it read (16 KiB and 100
//   fields at most, held as http_listener.hpp says), read buffer (64 KiB at most) and, while
//   its request waits for a worker, its place in the workers' queue. One ConnectionSlot, owned
//   by the Connection (connection.hpp) from its making to its destruction, also while closed
//   and not yet freed. Bounded by the connection limit (admission.hpp), which admission checks
//   against these counts. A peer refused at once (Admission::refuse_at_once) holds nothing past
//   that call and has no slot.
// - The bytes of its request body as they arrive: a ByteHold, owned by the request's RequestBody
//   (http_body.hpp), which grows it before its storage grows, by what the storage grows (an
//   announced length takes nothing: it may only refuse early), and frees it when the body goes,
//   after the request it fed. Bounded by the byte limit (`peer_bytes_budget`). The bytes are
//   the ones the peer sent, as it sent them: a coded body is refused before any of it is read.
// - The parsed form built from that body: the same hold, grown through HttpRequest::take_room
//   before each part is built (JsonAllowance in support/json_reader.hpp says what each shape
//   counts), and freed with the body once the answer is made. Same bound.
// - Its queued task: the request in the workers' queue, whose bytes are the body's hold; its
//   Connection is counted by the slot. A peer gone while its task waits has the task dropped
//   from the queue, which frees the Connection, and with it the slot, at once.
// - Its unwritten answer: a ByteHold split off the body's hold when the handler has returned
//   the answer (past what the body held, counted even beyond the limit, since the answer
//   exists), owned by the Connection until the answer is written or the connection closes. So a
//   peer that reads none of its answers holds the bytes, and new bodies get 503 meanwhile; the
//   write deadline bounds how long.
// - Its session: not counted here. The table of sessions bounds what each session keeps and how
//   many there are (sessions.hpp).
//
// A hold that grows within the limit (ByteHold::take) is refused instead: Room::never when it
// alone would pass the whole limit, Room::busy when others hold the room now. What already
// exists (an answer) is counted whatever the limit (ByteHold::count, split), so that the counts
// stay true; the limit then keeps new bodies out until it is freed.
//
// Counts are atomic: holds may grow and go on any thread. Slots are made and freed on the
// listener's waiting thread, whose admission reads them; any thread may read the counts.
#include <atomic>
#include <cstddef>

#include "velmor/mcp/server.hpp"

namespace velmor::mcp {

class PeerLedger;

// Bytes counted in a ledger for as long as the hold lives. One owner, on one thread at a time.
// A hold made without a ledger, or moved from, counts nothing and may only be released.
class ByteHold {
 public:
  ByteHold() = default;
  explicit ByteHold(PeerLedger& ledger) : ledger_(&ledger) {}
  ~ByteHold() { release(); }
  ByteHold(ByteHold&& other) noexcept;
  ByteHold& operator=(ByteHold&& other) noexcept;

  // `n` more bytes within the ledger's limit; nothing is taken unless granted.
  Room take(std::size_t n);
  // `n` more bytes whatever the limit, for what exists already.
  void count(std::size_t n);
  // A hold of `n` bytes: as many as this one has passed on to it, the rest counted anew.
  ByteHold split(std::size_t n);
  std::size_t held() const { return held_; }
  // Gives back what it holds; the hold then counts nothing.
  void release();

 private:
  PeerLedger* ledger_ = nullptr;
  std::size_t held_ = 0;
};

// A connection's place in a ledger, for as long as the slot lives.
class ConnectionSlot {
 public:
  enum class Kind {
    serving,   // its requests are read and served
    refusing,  // refused at admission: it writes the 503 and drains before the close
  };
  ConnectionSlot(PeerLedger& ledger, Kind kind);
  ~ConnectionSlot();
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;

  Kind kind() const { return kind_; }

 private:
  PeerLedger& ledger_;
  const Kind kind_;
};

class PeerLedger {
 public:
  explicit PeerLedger(std::size_t byte_limit) : byte_limit_(byte_limit) {}
  PeerLedger(const PeerLedger&) = delete;
  PeerLedger& operator=(const PeerLedger&) = delete;

  // Whether `n` more bytes would fit now, nothing taken: how an announced length is refused
  // early (never: 413; busy: 503).
  Room room_for(std::size_t n) const;
  std::size_t bytes() const { return bytes_.load(); }
  std::size_t byte_limit() const { return byte_limit_; }
  std::size_t slots(ConnectionSlot::Kind kind) const { return slots_[index(kind)].load(); }
  // Connections not yet freed, of either kind.
  std::size_t connections() const {
    return slots(ConnectionSlot::Kind::serving) + slots(ConnectionSlot::Kind::refusing);
  }

 private:
  friend class ByteHold;
  friend class ConnectionSlot;
  static std::size_t index(ConnectionSlot::Kind kind) { return kind == ConnectionSlot::Kind::serving ? 0 : 1; }

  const std::size_t byte_limit_;
  std::atomic<std::size_t> bytes_{0};
  std::atomic<std::size_t> slots_[2]{};
};

}  // namespace velmor::mcp
