#include "velmor/mcp/sessions.hpp"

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

// Adds to `held` what `v` takes beyond its own place; false as soon as `held` passes `bound`.
bool add_held(const Value& v, std::size_t& held, std::size_t bound) {
  constexpr std::size_t kShortString = sizeof(std::string) - 1;  // what the string holds inline, at most
  auto text = [&](const std::string& s) {
    if (s.size() > kShortString) held += block(s.size() + 1);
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
      held += block(items.capacity() * sizeof(Value));
      if (held > bound) return false;
      for (const Value& item : items)
        if (!add_held(item, held, bound)) return false;
      return true;
    }
    case Value::Kind::Mapping: {
      const auto& entries = v.as_mapping().entries();
      // The hash index of a larger mapping: up to twice its entries' count rounded up to a power
      // of two, four bytes a slot.
      held += block(entries.capacity() * sizeof(Mapping::Entry)) +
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

bool client_info_fits(const Value& client_info) {
  std::size_t held = sizeof(Value);
  return add_held(client_info, held, kMaxClientInfoBytes);
}

SessionTable::Lease::Lease(Lease&& other) noexcept
    : table_(std::exchange(other.table_, nullptr)), session_(std::move(other.session_)) {}

SessionTable::Lease::~Lease() {
  if (table_) table_->release(*session_);
}

std::optional<std::string> SessionTable::open(std::string protocol_version, Value client_info) {
  auto session = std::make_shared<const Session>(
      Session{hex(crypto::random_bytes(16)), std::move(protocol_version), std::move(client_info)});
  const Clock::time_point now = now_();
  std::lock_guard lock(mutex_);
  if (entries_.size() >= limit_) {
    if (idle_.empty()) return std::nullopt;
    const auto oldest = entries_.find(idle_.back());
    if (now - oldest->second.idle_since < grace_) return std::nullopt;
    idle_.pop_back();
    entries_.erase(oldest);
  }
  idle_.push_front(session->id);
  entries_.emplace(session->id, Entry{session, idle_.begin(), now});
  return session->id;
}

std::optional<SessionTable::Lease> SessionTable::find(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  Entry& entry = it->second;
  if (entry.in_flight++ == 0) busy_.splice(busy_.begin(), idle_, entry.position);
  return Lease(this, entry.session);
}

void SessionTable::release(const Session& session) {
  const Clock::time_point now = now_();
  std::lock_guard lock(mutex_);
  auto it = entries_.find(session.id);
  if (it == entries_.end()) return;  // ended while in use
  Entry& entry = it->second;
  if (--entry.in_flight > 0) return;
  idle_.splice(idle_.begin(), busy_, entry.position);
  entry.idle_since = now;
}

bool SessionTable::end(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return false;
  (it->second.in_flight > 0 ? busy_ : idle_).erase(it->second.position);
  entries_.erase(it);
  return true;
}

}  // namespace velmor::mcp
