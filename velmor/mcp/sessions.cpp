#include "velmor/mcp/sessions.hpp"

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

}  // namespace

std::optional<std::string> SessionTable::open(Session session) {
  std::string id = hex(crypto::random_bytes(16));
  const Clock::time_point now = Clock::now();
  std::lock_guard lock(mutex_);
  if (entries_.size() >= limit_) {
    const auto oldest = entries_.find(order_.back());
    if (now - oldest->second.used < evictable_after_) return std::nullopt;
    entries_.erase(oldest);
    order_.pop_back();
  }
  order_.push_front(id);
  entries_.emplace(id, Entry{std::move(session), order_.begin(), now});
  return id;
}

std::optional<Session> SessionTable::find(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  order_.splice(order_.begin(), order_, it->second.position);
  it->second.used = Clock::now();
  return it->second.session;
}

bool SessionTable::end(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return false;
  order_.erase(it->second.position);
  entries_.erase(it);
  return true;
}

}  // namespace velmor::mcp
