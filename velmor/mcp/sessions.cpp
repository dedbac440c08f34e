/*
 * Keeps the table of MCP sessions. open() creates a session with a random id, find() leases it for
 * a request, the lease's destructor gives it back through release(), and end() removes it. Each
 * session has an entry in entries_ and a node in two orders: the table-wide one and its address's
 * own. An idle session sits in idle_ and in its peer's idle list, newest at the front; a session
 * in use has both nodes moved to busy_. When the table or an address's share is full, open() takes
 * the place of the oldest idle session past the grace period, or refuses.
 */
#include "velmor/mcp/sessions.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <bit>
#include <utility>

#include "velmor/support/crypto.hpp"

namespace velmor::mcp {

namespace {

// Each byte becomes two lowercase hex digits, high nibble first, so 16 random bytes make a
// 32-character id.
std::string hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

// What a heap block of `bytes` takes, malloc's own header and rounding included.
constexpr std::size_t block(std::size_t bytes) { return (bytes + 15) / 16 * 16 + 16; }

// Adds to `held` what a copy of `v` takes beyond its own place (a copy's containers hold no
// spare capacity); false as soon as `held` passes `bound`.
bool add_held(const Value& v, std::size_t& held, std::size_t bound) {
  // A string counts only when it outgrows the inline buffer, as one block of its length plus the
  // terminator: a 40-character string adds block(41) = 48 + 16 = 64 bytes.
  auto text = [&](const std::string& s) {
    // What the library keeps inline: 15 characters in libstdc++, 22 in libc++.
    if (s.size() > std::string().capacity()) held += block(s.size() + 1);
    return held <= bound;
  };
  switch (v.kind()) {
    case Value::Kind::String:
      return text(v.as_string());
    case Value::Kind::Timestamp:
      return text(v.timestamp_text());
    case Value::Kind::Int:
      // A small integer adds nothing; only a big one counts, by the text it keeps.
      return !v.is_big_int() || text(v.int_text());
    case Value::Kind::List: {
      const List& items = v.as_list();
      // This is the array of Values: 3 items add block(3 * sizeof(Value)), and the items' own heap
      // parts are added by the loop below.
      if (!items.empty()) held += block(items.size() * sizeof(Value));
      if (held > bound) return false;
      for (const Value& item : items)
        if (!add_held(item, held, bound)) return false;
      return true;
    }
    case Value::Kind::Mapping: {
      const auto& entries = v.as_mapping().entries();
      // The hash index of a larger mapping: up to twice its entries' count rounded up to a power
      // of two, four bytes a slot (counted for smaller ones too, which have none).
      if (!entries.empty())
        held += block(entries.size() * sizeof(Mapping::Entry)) +
                block(std::bit_ceil(entries.size() * 2) * sizeof(std::uint32_t));
      // For 3 entries, the index part is block(bit_ceil(6) * 4) = block(32) = 48 bytes, beside the
      // block for the entries. Checking before the loop stops a large container early, so the sum
      // may be only partly counted, but it is then always past the bound.
      if (held > bound) return false;
      for (const auto& [key, value] : entries)
        if (!add_held(key, held, bound) || !add_held(value, held, bound)) return false;
      return true;
    }
    // Any other kind is counted as holding nothing beyond its own place.
    default:
      return true;
  }
}

}  // namespace

std::size_t client_info_bytes(const Value& client_info) {
  // The Value itself counts too. When the walk stops at kMaxClientInfoBytes, the sum is already
  // past the bound but not the full size, so it tells whether the bound was passed, not by how
  // much.
  std::size_t held = sizeof(Value);
  add_held(client_info, held, kMaxClientInfoBytes);
  return held;
}

std::string peer_of(std::string_view remote_address) {
  // Anything after '%' is dropped before parsing, so a scoped address groups with the same address
  // without its zone.
  const std::string address(remote_address.substr(0, remote_address.find('%')));  // without an IPv6 zone
  std::array<unsigned char, 16> bytes{};
  // Text that does not parse as IPv6, such as an IPv4 address, comes back unchanged, including any
  // zone.
  if (::inet_pton(AF_INET6, address.c_str(), bytes.data()) != 1) return std::string(remote_address);
  std::array<char, INET6_ADDRSTRLEN> text{};
  constexpr std::array<unsigned char, 12> kMappedV4 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(kMappedV4.begin(), kMappedV4.end(), bytes.begin()))
    return ::inet_ntop(AF_INET, bytes.data() + 12, text.data(), text.size());
  // Any other IPv6 address keeps only its first 64 bits: 2001:db8:1:2:3:4:5:6 becomes
  // 2001:db8:1:2::/64, so all addresses of one network share one peer name and one share of
  // sessions.
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return std::string(::inet_ntop(AF_INET6, bytes.data(), text.data(), text.size())) + "/64";
}

// Moving clears the source's table pointer, so only the last holder releases the session.
SessionTable::Lease::Lease(Lease&& other) noexcept
    : table_(std::exchange(other.table_, nullptr)), session_(std::move(other.session_)) {}

SessionTable::Lease::~Lease() {
  // A lease that was moved from holds no table and does nothing.
  if (table_) table_->release(*session_);
}

std::optional<std::string> SessionTable::open(std::string_view peer_name, std::string protocol_version, Value client_info) {
  auto session = std::make_shared<const Session>(
      Session{hex(crypto::random_bytes(16)), std::move(protocol_version), std::move(client_info)});
  // What is returned, and the session's places in the two orders, made before the lock: once the
  // table changes, nothing may throw.
  std::optional<std::string> id = session->id;
  // The entry keeps the first position of each one-element order. The later splices move that
  // element rather than copy it, so those positions go on naming this session in whichever list
  // holds it.
  Order position{session->id}, peer_position{session->id};
  std::lock_guard lock(mutex_);
  const Clock::time_point now = now_();
  auto found = peers_.find(peer_name);
  // place_for gives none when no place can be had, a null entry when there is room, or the idle
  // session that must give way.
  const std::optional<Entry*> giving_way = place_for(found == peers_.end() ? nullptr : &found->second, now);
  // The table is left unchanged when refused, and the generated id is dropped.
  if (!giving_way) return std::nullopt;
  const bool new_peer = found == peers_.end();
  if (new_peer) {
    found = peers_.emplace(std::string(peer_name), Peer{}).first;
    found->second.name = found->first;
  }
  Peer& peer = found->second;
  try {
    entries_.emplace(session->id, Entry{session, &peer, position.begin(), peer_position.begin(), now});
  } catch (...) {
    // A peer record made for this session alone is removed again, so no address is left holding
    // zero sessions.
    if (new_peer) peers_.erase(found);
    throw;
  }
  // The count rises before the session giving way is forgotten. If that session belongs to the
  // same address, the address's count drops back to its share instead of to zero, so its record
  // survives.
  ++peer.sessions;
  // New sessions enter at the front of both idle lists, which keeps them ordered newest first with
  // the longest idle at the back.
  idle_.splice(idle_.begin(), position);
  peer.idle.splice(peer.idle.begin(), peer_position);
  // Its entry stays where it was through the insertion, though iterators may not.
  if (*giving_way) forget(entries_.find((*giving_way)->session->id));
  return id;
}

std::optional<SessionTable::Entry*> SessionTable::place_for(const Peer* peer, Clock::time_point now) {
  // An address at its share may only replace its own oldest idle session, even while the table has
  // room; a full table offers the oldest idle session of all.
  if (peer && peer->sessions >= share_) return idle_past_grace(peer->idle, now);
  if (entries_.size() < limit_) return nullptr;
  return idle_past_grace(idle_, now);
}

std::optional<SessionTable::Entry*> SessionTable::idle_past_grace(const Order& idle, Clock::time_point now) {
  if (idle.empty()) return std::nullopt;
  Entry& oldest = entries_.find(idle.back())->second;
  // Only the back is checked. It is the longest idle, so if it is still within the grace, every
  // other idle session is too and the open is refused.
  if (now - oldest.idle_since < grace_) return std::nullopt;
  return &oldest;
}

void SessionTable::forget(Entries::iterator it) noexcept {
  Entry& entry = it->second;
  Peer& peer = *entry.peer;
  // A session in use has both its nodes in busy_; an idle one has one node in idle_ and one in its
  // peer's list.
  if (entry.in_flight > 0) {
    busy_.erase(entry.position);
    busy_.erase(entry.peer_position);
  } else {
    idle_.erase(entry.position);
    peer.idle.erase(entry.peer_position);
  }
  entries_.erase(it);
  // The address's record goes with its last session.
  if (--peer.sessions == 0) peers_.erase(peers_.find(peer.name));
}

std::optional<SessionTable::Lease> SessionTable::find(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  Entry& entry = it->second;
  // Only the first concurrent lease moves the session out of the idle lists; further leases just
  // raise the count.
  if (entry.in_flight++ == 0) {
    busy_.splice(busy_.begin(), idle_, entry.position);
    busy_.splice(busy_.begin(), entry.peer->idle, entry.peer_position);
  }
  // The lease holds the session through a shared pointer, so the session stays readable after
  // end() removes it from the table.
  return Lease(this, entry.session);
}

void SessionTable::release(const Session& session) noexcept {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(session.id);
  if (it == entries_.end()) return;  // ended while in use
  Entry& entry = it->second;
  // The session returns to the idle lists only when its last lease is released, at the front, with
  // its idle time starting now. A session in use is never chosen to give way, since only the idle
  // lists are searched.
  if (--entry.in_flight > 0) return;
  idle_.splice(idle_.begin(), busy_, entry.position);
  entry.peer->idle.splice(entry.peer->idle.begin(), busy_, entry.peer_position);
  entry.idle_since = now_();
}

bool SessionTable::end(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return false;
  // A session is ended even while leases hold it; their later release then finds no entry and
  // returns.
  forget(it);
  return true;
}


// Returns a short account of the first inconsistency found, or an empty string when every check
// passes. It walks the whole table while holding the lock.
std::string SessionTable::audit() {
  std::lock_guard lock(mutex_);
  if (entries_.size() > limit_) return "more sessions than the limit";
  std::size_t in_use = 0;
  KeyedMap<std::string_view, std::size_t> held;
  for (const auto& [key, entry] : entries_) {
    if (key != entry.session->id) return "an entry keyed by another id";
    const auto peer = peers_.find(entry.peer->name);
    if (peer == peers_.end() || &peer->second != entry.peer) return "a session of an address the table does not hold";
    ++held[entry.peer->name];
    in_use += entry.in_flight > 0;
    if (*entry.position != key || *entry.peer_position != key) return "a session placed under another id";
  }
  const auto listed = [&](const Order& order, bool busy) {
    return std::all_of(order.begin(), order.end(), [&](std::string_view key) {
      const auto entry = entries_.find(key);
      return entry != entries_.end() && (entry->second.in_flight > 0) == busy;
    });
  };
  // busy_ holds two nodes per session in use, one for each order, so its size is twice their
  // count.
  if (!listed(busy_, true) || busy_.size() != 2 * in_use) return "the sessions in use are not those listed so";
  if (!listed(idle_, false) || idle_.size() != entries_.size() - in_use) return "the idle sessions are not those listed so";
  const auto by_idleness = [&](const Order& order) {
    return std::is_sorted(order.begin(), order.end(), [&](std::string_view a, std::string_view b) {
      // The lists are sorted newest first: each element went idle no earlier than the one after
      // it.
      return entries_.find(a)->second.idle_since > entries_.find(b)->second.idle_since;
    });
  };
  if (!by_idleness(idle_)) return "the idle sessions out of order";
  std::size_t idle_of_peers = 0;
  for (const auto& named : peers_) {
    const Peer& peer = named.second;  // named apart: clang 14 lambdas capture no structured binding
    const std::string& name = named.first;
    if (peer.name != name) return "an address named otherwise than its key";
    // Each address held has at least one session and no more than its share.
    if (peer.sessions == 0 || peer.sessions > share_) return "an address holding no session or past its share";
    if (held[name] != peer.sessions) return "an address's count not that of its sessions";
    if (!listed(peer.idle, false) || !by_idleness(peer.idle)) return "an address's idle sessions misplaced";
    if (!std::all_of(peer.idle.begin(), peer.idle.end(),
                     [&](std::string_view key) { return entries_.find(key)->second.peer == &peer; }))
      return "an address listing another's session";
    idle_of_peers += peer.idle.size();
  }
  // Each idle session appears once in idle_ and once in its address's list, so the address lists
  // together match idle_ in size.
  if (idle_of_peers != idle_.size()) return "an idle session missing from its address's list";
  return "";
}

}  // namespace velmor::mcp
