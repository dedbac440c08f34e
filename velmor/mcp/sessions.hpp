#pragma once
// The sessions of the MCP endpoint's session road (internal to velmor/mcp): opened by
// `initialize`, looked up by every later message, ended by DELETE. Guarded by one mutex; any
// thread. What a session costs and when it gives its place up, stated here for the whole server:
//
// - A session is immutable once open and shared: a lookup copies a pointer under the lock,
//   never what the session holds, and a tool's context points into it.
// - It keeps its protocol version and its client's `clientInfo` whole, which may take at most
//   kMaxClientInfoBytes (8 KiB) in memory, counted on the high side (client_info_fits): a name,
//   title, version, description, website and two icons by address count about 2.5 KiB, so the
//   bound leaves room for an icon given inline. An initialize whose clientInfo takes more is
//   refused (-32602), so a client learns why at once rather than being served a cut record.
//   Besides that, a session's id, entry and bookkeeping take about 0.4 KiB: a session costs at
//   most about 8.5 KiB, a client that sends a name and a version 0.6 KiB
//   (bench/mcp_sessions.cpp measures both ends).
// - The table holds `limit` sessions (the server's default, 10,000: at most about 85 MB, 6 MB
//   for clients that send a name and a version). While it is full, a new session takes the
//   place of the one whose last request ended longest ago, when that was `grace` ago or more
//   (the server's default, a minute: more than a client takes between the requests of one
//   exchange, little for a newcomer to wait) and no request of it is in flight; its client then
//   gets 404 and initializes again, as the MCP transport provides. Else initialize is refused
//   (503). So a session in use, or used within the grace, is never taken, and a burst of
//   initializes that fills the table keeps new clients out for the grace at most: then its own
//   sessions give their places up, oldest first. Idleness counts from the end of a session's
//   last request: a long tool call is no idleness. A peer that keeps every place busy, using
//   each within the grace, keeps them: the table knows sessions, not peers.
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "velmor/support/value.hpp"

namespace velmor::mcp {

struct Session {
  std::string id;  // 128 random bits in hex
  std::string protocol_version;
  Value client_info;  // a mapping
};

inline constexpr std::size_t kMaxClientInfoBytes = std::size_t{8} << 10;

// Whether `client_info` takes kMaxClientInfoBytes or less in memory: each value's own place,
// texts beyond the short-string size with their allocation, lists and mappings with their
// storage and a mapping's hash index as large as it grows, each allocation with malloc's header
// and rounding. Stops counting once past the bound, so its time is bounded however large the
// value.
bool client_info_fits(const Value& client_info);

class SessionTable {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  // A request's hold on its session, from the lookup until it is dropped: while any is held,
  // the session is in use and never gives its place up, and its idleness starts when the last
  // is dropped. Must be dropped before the table is.
  class Lease {
   public:
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&&) = delete;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease();

    const std::shared_ptr<const Session>& session() const { return session_; }

   private:
    friend class SessionTable;
    Lease(SessionTable* table, std::shared_ptr<const Session> session) : table_(table), session_(std::move(session)) {}

    SessionTable* table_;  // null once moved from
    std::shared_ptr<const Session> session_;
  };

  SessionTable(std::size_t limit, Clock::duration grace, Now now = Clock::now)
      : limit_(limit < 1 ? 1 : limit), grace_(grace), now_(std::move(now)) {}

  // A new session's id; none when the table is full and no session may give its place up
  // (above). `client_info` is kept as it is: the caller checks it with client_info_fits.
  std::optional<std::string> open(std::string protocol_version, Value client_info);
  // The session, held in use until the lease is dropped; none when unknown or ended.
  std::optional<Lease> find(const std::string& id);
  // False when there was no such session. A request in flight on it keeps its lease and ends.
  bool end(const std::string& id);

 private:
  using Order = std::list<std::string_view>;  // the entries' keys
  // Keyed by a view of the session's own id, which the entry holds.
  struct Entry {
    std::shared_ptr<const Session> session;
    Order::iterator position;  // in idle_ while no request is in flight, else in busy_
    Clock::time_point idle_since;
    std::size_t in_flight = 0;
  };
  void release(const Session& session);

  const std::size_t limit_;
  const Clock::duration grace_;
  const Now now_;
  std::mutex mutex_;
  Order idle_;  // the last request ended most recently first
  Order busy_;
  // unkeyed: by ids that open() drew at random (128 bits); a peer's id only looks one up.
  std::unordered_map<std::string_view, Entry> entries_;
};

}  // namespace velmor::mcp
