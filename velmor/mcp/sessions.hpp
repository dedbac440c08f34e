#pragma once
// The sessions of the MCP endpoint's session road (internal to velmor/mcp): opened by
// `initialize`, looked up by every later message, ended by DELETE. The table is bounded. A new
// session beyond the limit takes the place of the one used least recently only when that one
// has been idle for `evictable_after` or longer (its client then gets 404 and initializes
// again); while every session is younger, no new one opens, so one peer's `initialize` flood
// cannot end the sessions of clients that are merely thinking. Guarded by a mutex; any thread.
#include <chrono>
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
  using Clock = std::chrono::steady_clock;

  SessionTable(std::size_t limit, Clock::duration evictable_after)
      : limit_(limit < 1 ? 1 : limit), evictable_after_(evictable_after) {}

  // A new session's id (128 random bits in hex); none when the table is full of sessions used
  // more recently than `evictable_after` ago.
  std::optional<std::string> open(Session session);
  // The session (a copy), marked as just used; none when unknown or ended.
  std::optional<Session> find(const std::string& id);
  // False when there was no such session.
  bool end(const std::string& id);

 private:
  using Order = std::list<std::string>;  // most recently used first
  struct Entry {
    Session session;
    Order::iterator position;
    Clock::time_point used;
  };
  const std::size_t limit_;
  const Clock::duration evictable_after_;
  std::mutex mutex_;
  Order order_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace velmor::mcp
