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

std::string SessionTable::open(Session session) {
  std::string id = hex(crypto::random_bytes(16));
  std::lock_guard lock(mutex_);
  if (entries_.size() >= limit_) {
    entries_.erase(order_.back());
    order_.pop_back();
  }
  order_.push_front(id);
  entries_.emplace(id, Entry{std::move(session), order_.begin()});
  return id;
}

std::optional<Session> SessionTable::find(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  order_.splice(order_.begin(), order_, it->second.position);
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
