#pragma once
// The sessions of the MCP endpoint's session road (internal to velmor/mcp): opened by
// `initialize`, looked up by every later message, ended by DELETE. Guarded by one mutex; any
// thread. What a session costs and when it gives its place up, stated here for the whole server:
//
// - A session is immutable once open and shared: a lookup copies a pointer under the lock,
//   never what the session holds, and a tool's context points into it.
// - It keeps its protocol version and a copy of its client's `clientInfo`, which may take at
//   most kMaxClientInfoBytes (8 KiB) in memory, counted on the high side (client_info_bytes): a
//   name, title, version, description, website and two icons by address count about 2.5 KiB, so
//   the bound leaves room for an icon given inline. An initialize whose clientInfo takes more is
//   refused (-32602), so a client learns why at once rather than being served a cut record.
//   Besides that, a session's id, entry and bookkeeping take about 0.4 KiB, and each address
//   holding a session about 150 bytes: a session costs at most about 8.5 KiB, a client that
//   sends a name and a version 0.7 KiB (bench/mcp_sessions.cpp measures both ends).
// - The table holds `limit` sessions (the server's default, 10,000: at most about 85 MB, 7 MB
//   for clients that send a name and a version). Each session belongs to the address its
//   initialize came from (peer_of: an IPv4 address, or an IPv6 address's /64, which one host
//   commonly holds whole). While the table is full, a new session from address A takes the
//   place of one that no request is using, the first of these that applies; its client then
//   gets 404 and initializes again, as the MCP transport provides. Else initialize is refused
//   (503).
//   1. The one whose last request ended longest ago, when that was `grace` ago or more (the
//      server's default, a minute: more than a client takes between the requests of one
//      exchange, little for a newcomer to wait), whoever opened it.
//   2. Of the addresses with a session no request is using, the one holding the most sessions
//      gives up the session of those it used least recently, however recently, when it holds
//      more than A will once its new session is open.
//   So among clients of one address (every client of a loopback-only server) a session in use,
//   or used within the grace, is never taken, and a burst that fills the table keeps new
//   clients of that address out for the grace at most, then gives its places up oldest first.
//   One address can still hold the whole table while no other asks, and keep its own newcomers
//   out for as long as it uses each session within the grace (about 170 requests a second keep
//   10,000). A newcomer from another address gets a session at its first initialize, however
//   fast that address pings and initializes (bench/mcp_sessions.cpp measures the wait), unless
//   every address holding at least two more sessions than the newcomer's has a request in
//   flight on each of them (a request is in flight while its handler runs: no more at once
//   than there are worker threads, and one). Addresses that together want more than the table end with equal shares, within
//   one: an address never loses a place to one that would then hold as many. A peer with many
//   addresses (many hosts, a host on many /64s) is that many peers, as any table of addresses
//   must take it. Idleness counts from the end of a session's last request: a long tool call
//   is no idleness.
// - Cost: open, find, a request's end and end take O(log a) under the lock for a addresses with
//   a session no request is using (their index by sessions held): none looks at more than one
//   session.
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "velmor/support/keyed_hash.hpp"
#include "velmor/support/value.hpp"

namespace velmor::mcp {

struct Session {
  std::string id;  // 128 random bits in hex
  std::string protocol_version;
  Value client_info;  // a mapping
};

inline constexpr std::size_t kMaxClientInfoBytes = std::size_t{8} << 10;

// What a copy of `client_info` takes in memory, its own place included, as the standard library
// and malloc build it: each value's own place, texts longer than the library keeps inline with
// their allocation, lists and mappings with their storage and a mapping's hash index as large as
// it grows, each allocation with malloc's header and rounding (glibc's: 8 bytes, to 16; counted
// as 16 and 16). Never less than what the copy holds, and about as much. Stops counting once
// past kMaxClientInfoBytes, returning a figure past it, so its time is bounded however large
// the value.
std::size_t client_info_bytes(const Value& client_info);
inline bool client_info_fits(const Value& client_info) { return client_info_bytes(client_info) <= kMaxClientInfoBytes; }

// The party a request's remote address (as text, e.g. "192.0.2.7", "2001:db8::1") belongs to, as
// the table counts sessions: an IPv4 address as it is (also one mapped into IPv6), an IPv6
// address as its /64 network ("2001:db8::/64"), anything else (none: "") as it is.
std::string peer_of(std::string_view remote_address);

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

  // A new session's id, opened for `peer` (peer_of the request's address); none when the table
  // is full and no session may give its place up (above). `client_info` is kept as it is: the
  // caller checks it with client_info_fits.
  std::optional<std::string> open(std::string_view peer, std::string protocol_version, Value client_info);
  // The session, held in use until the lease is dropped; none when unknown or ended.
  std::optional<Lease> find(const std::string& id);
  // False when there was no such session. A request in flight on it keeps its lease and ends.
  bool end(const std::string& id);

 private:
  using Order = std::list<std::string_view>;  // the entries' keys
  struct Peer {
    std::string_view name;  // its key in peers_
    std::size_t sessions = 0;
    Order idle;  // its sessions that no request is using, the last request ended most recently first
  };
  struct Entry {
    std::shared_ptr<const Session> session;
    Peer* peer;
    // In idle_ and in peer->idle while no request is in flight; both in busy_ else.
    Order::iterator position, peer_position;
    Clock::time_point idle_since;
    std::size_t in_flight = 0;
  };
  // Keyed by a view of the session's own id, which the entry holds.
  // unkeyed: by ids that open() drew at random (128 bits); a peer's id only looks one up.
  using Entries = std::unordered_map<std::string_view, Entry>;
  struct FewerSessionsFirst {
    bool operator()(const std::pair<std::size_t, Peer*>& a, const std::pair<std::size_t, Peer*>& b) const {
      return a.first != b.first ? a.first < b.first : std::less<Peer*>{}(a.second, b.second);
    }
  };

  // Frees a place for a new session of `peer`, as above; false when none may go. Under the lock.
  bool make_room(std::string_view peer, Clock::time_point now);
  // Drops the entry, whether or not a request is using it. Under the lock.
  void forget(Entries::iterator entry);
  // Applies `change` to `peer`'s sessions and keeps its place in yielding_. Under the lock.
  template <class Change>
  void reshape(Peer& peer, Change change);
  void release(const Session& session);

  const std::size_t limit_;
  const Clock::duration grace_;
  const Now now_;
  std::mutex mutex_;
  Order idle_;  // the last request ended most recently first
  Order busy_;
  Entries entries_;
  // The peers holding a session; removed when they hold none.
  std::unordered_map<std::string, Peer, KeyedHash, std::equal_to<>> peers_;
  // The peers with a session that no request is using, by the sessions they hold (at the time
  // of insertion, kept so by reshape), most last.
  std::set<std::pair<std::size_t, Peer*>, FewerSessionsFirst> yielding_;
};

}  // namespace velmor::mcp
