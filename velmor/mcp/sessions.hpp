#pragma once
// The sessions of the MCP endpoint's session road (internal to velmor/mcp): opened by
// `initialize`, looked up by every later message, ended by DELETE. The table is bounded: a new
// session beyond the limit drops the one used least recently, whose client then gets 404 and
// initializes again. Guarded by a mutex; any thread.
#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "velmor/support/value.hpp"

namespace velmor::mcp {

struct Session {
  std::string protocol_version;
  Value client_info;
};

class SessionTable {
 public:
  explicit SessionTable(std::size_t limit) : limit_(limit < 1 ? 1 : limit) {}

  // A new session's id: 128 random bits in hex.
  std::string open(Session session);
  // The session (a copy), marked as just used; none when unknown or ended.
  std::optional<Session> find(const std::string& id);
  // False when there was no such session.
  bool end(const std::string& id);

 private:
  using Order = std::list<std::string>;  // most recently used first
  struct Entry {
    Session session;
    Order::iterator position;
  };
  std::size_t limit_;
  std::mutex mutex_;
  Order order_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace velmor::mcp
