#include "velmor/mcp/sessions.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <bit>
#include <utility>

#include "velmor/support/crypto.hpp"

namespace velmor::mcp {

namespace {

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
      return !v.is_big_int() || text(v.int_text());
    case Value::Kind::List: {
      const List& items = v.as_list();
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
      if (held > bound) return false;
      for (const auto& [key, value] : entries)
        if (!add_held(key, held, bound) || !add_held(value, held, bound)) return false;
      return true;
    }
    default:
      return true;
  }
}

}  // namespace

std::size_t client_info_bytes(const Value& client_info) {
  std::size_t held = sizeof(Value);
  add_held(client_info, held, kMaxClientInfoBytes);
  return held;
}

std::string peer_of(std::string_view remote_address) {
  const std::string address(remote_address.substr(0, remote_address.find('%')));  // without an IPv6 zone
  std::array<unsigned char, 16> bytes{};
  if (::inet_pton(AF_INET6, address.c_str(), bytes.data()) != 1) return std::string(remote_address);
  std::array<char, INET6_ADDRSTRLEN> text{};
  constexpr std::array<unsigned char, 12> kMappedV4 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(kMappedV4.begin(), kMappedV4.end(), bytes.begin()))
    return ::inet_ntop(AF_INET, bytes.data() + 12, text.data(), text.size());
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return std::string(::inet_ntop(AF_INET6, bytes.data(), text.data(), text.size())) + "/64";
}

SessionTable::Lease::Lease(Lease&& other) noexcept
    : table_(std::exchange(other.table_, nullptr)), session_(std::move(other.session_)) {}

SessionTable::Lease::~Lease() {
  if (table_) table_->release(*session_);
}

template <class Change>
void SessionTable::reshape(Peer& peer, Change change) {
  const std::pair<std::size_t, Peer*> before{peer.sessions, &peer};
  const bool was_yielding = !peer.idle.empty();
  change();
  const bool yielding = !peer.idle.empty();
  if (was_yielding == yielding && before.first == peer.sessions) return;
  if (was_yielding) yielding_.erase(before);
  if (yielding) yielding_.insert({peer.sessions, &peer});
}

std::optional<std::string> SessionTable::open(std::string_view peer_name, std::string protocol_version, Value client_info) {
  auto session = std::make_shared<const Session>(
      Session{hex(crypto::random_bytes(16)), std::move(protocol_version), std::move(client_info)});
  const Clock::time_point now = now_();
  std::lock_guard lock(mutex_);
  if (entries_.size() >= limit_ && !make_room(peer_name, now)) return std::nullopt;
  auto found = peers_.find(peer_name);
  if (found == peers_.end()) {
    found = peers_.emplace(std::string(peer_name), Peer{}).first;
    found->second.name = found->first;
  }
  Peer& peer = found->second;
  reshape(peer, [&] {
    ++peer.sessions;
    peer.idle.push_front(session->id);
  });
  idle_.push_front(session->id);
  entries_.emplace(session->id, Entry{session, &peer, idle_.begin(), peer.idle.begin(), now});
  return session->id;
}

bool SessionTable::make_room(std::string_view peer_name, Clock::time_point now) {
  if (!idle_.empty()) {
    const auto oldest = entries_.find(idle_.back());
    if (now - oldest->second.idle_since >= grace_) {
      forget(oldest);
      return true;
    }
  }
  if (yielding_.empty()) return false;
  Peer& most = *yielding_.rbegin()->second;
  const auto own = peers_.find(peer_name);
  if (most.sessions <= (own == peers_.end() ? 0 : own->second.sessions) + 1) return false;
  forget(entries_.find(most.idle.back()));
  return true;
}

void SessionTable::forget(Entries::iterator it) {
  Entry& entry = it->second;
  Peer& peer = *entry.peer;
  reshape(peer, [&] {
    if (entry.in_flight > 0) {
      busy_.erase(entry.position);
      busy_.erase(entry.peer_position);
    } else {
      idle_.erase(entry.position);
      peer.idle.erase(entry.peer_position);
    }
    --peer.sessions;
  });
  entries_.erase(it);
  if (peer.sessions == 0) peers_.erase(peers_.find(peer.name));
}

std::optional<SessionTable::Lease> SessionTable::find(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  Entry& entry = it->second;
  if (entry.in_flight++ == 0)
    reshape(*entry.peer, [&] {
      busy_.splice(busy_.begin(), idle_, entry.position);
      busy_.splice(busy_.begin(), entry.peer->idle, entry.peer_position);
    });
  return Lease(this, entry.session);
}

void SessionTable::release(const Session& session) {
  const Clock::time_point now = now_();
  std::lock_guard lock(mutex_);
  auto it = entries_.find(session.id);
  if (it == entries_.end()) return;  // ended while in use
  Entry& entry = it->second;
  if (--entry.in_flight > 0) return;
  reshape(*entry.peer, [&] {
    idle_.splice(idle_.begin(), busy_, entry.position);
    entry.peer->idle.splice(entry.peer->idle.begin(), busy_, entry.peer_position);
  });
  entry.idle_since = now;
}

bool SessionTable::end(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return false;
  forget(it);
  return true;
}

}  // namespace velmor::mcp
