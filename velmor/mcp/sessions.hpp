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
//   refused, so a client learns why at once rather than being served a cut record. Besides
//   that, a session's id, entry and bookkeeping take about 0.4 KiB, and each address holding a
//   session about 0.1 KiB: a session costs at most about 8.5 KiB, a client that sends a name
//   and a version 0.7 KiB (bench/mcp_sessions.cpp measures both ends).
// - The table holds `limit` sessions (the server's default, 10,000: at most about 85 MB, 7 MB
//   for clients that send a name and a version). Each session belongs to the address its
//   initialize came from (peer_of: an IPv4 address, or an IPv6 address's /64, which one host
//   commonly holds whole). A session is in use while a request's handler runs on it, and idle
//   from the end of its last request: a long tool call is no idleness. The rules:
//   1. A session in use, or idle for less than `grace` (the server's default, a minute: more
//      than a client takes between the requests of one exchange, little for a newcomer to
//      wait), keeps its place, whatever address asks for one.
//   2. An address holds at most its share of the table: all but a quarter of it (limit -
//      limit/4, the server's default 7,500; a table under 4 keeps no quarter back). So one
//      address never keeps every other out, however fast it initializes and pings. The quarter
//      is this table's choice: room for the newcomers of other addresses, while a server only
//      its own host reaches (every client from one loopback address) keeps most of its table.
//   3. Where rule 2 or the limit leaves no free place, the new session takes that of the
//      session idle longest, among its own address's when that address holds its share, else
//      among all; only when rule 1 lets it go, else initialize is refused. A client whose session
//      gave its place up finds it unknown and initializes again, as the MCP transport provides.
//   What holding sessions costs a peer: a request on each within every grace, N sessions for
//   N / grace requests a second (the defaults: 125 a second for one address's share, 167 for
//   the whole table, which takes two addresses at least). A peer with many addresses (any local
//   user binds any of 127/8; a host given a /56 or /48 holds 256 or 65,536 /64s) is that many
//   peers, as any table of addresses must take it: together they may fill the table with
//   sessions they keep using, and newcomers then get 503 for as long as they go on using them:
//   a session used within every grace never ages out (two addresses holding the whole table
//   between them, 7,500 and 2,500, and pinging each session within the grace keep a third out
//   until they stop), as in any bounded table that takes no session from a client using it.
// - On a LAN, SLAAC gives every IPv6 host of a segment its addresses in one /64, and every link
//   shares fe80::/64 for link-local ones: the IPv6 hosts of a segment (or of a link, through
//   link-local addresses) are one address here and share one share. One host holding that share
//   keeps the other IPv6 hosts of its /64 out until its sessions age out, which is never while it
//   goes on using them (over IPv4 they are addresses of their own), and takes at most the share
//   from every other address: a quarter of the table stays theirs.
// - Cost: open, find, a request's end and end take O(1) under the lock (a few lookups and list
//   splices); none looks at more than one session besides the one it serves.
// - Every operation leaves the table whole when an allocation throws (std::bad_alloc): open
//   makes every allocation before its first change; a request's end and end allocate nothing
//   and never throw.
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
  // is dropped. Must be dropped before the table is; dropping it never throws.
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

  // `now` must not throw.
  SessionTable(std::size_t limit, Clock::duration grace, Now now = Clock::now)
      : limit_(limit < 1 ? 1 : limit), share_(limit_ - limit_ / 4), grace_(grace), now_(std::move(now)) {}

  // A new session's id, opened for `peer` (peer_of the request's address); none when the rules
  // above find it no place. `client_info` is kept as it is: the caller checks it with
  // client_info_fits.
  std::optional<std::string> open(std::string_view peer, std::string protocol_version, Value client_info);
  // The session, held in use until the lease is dropped; none when unknown or ended.
  std::optional<Lease> find(const std::string& id);
  // False when there was no such session. A request in flight on it keeps its lease and ends.
  bool end(const std::string& id);
  // The first of the table's invariants found broken, described, or empty when it is whole:
  // for tests and reviews. O(sessions).
  std::string audit();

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

  // Where a new session of `peer` (none when the address holds no session) goes, by rules 2
  // and 3: a null entry when a place is free, the entry that gives its place up, or none when
  // no place may be had. Under the lock.
  std::optional<Entry*> place_for(const Peer* peer, Clock::time_point now);
  // The entry of `idle`'s last, when idle for the grace or more. Under the lock.
  std::optional<Entry*> idle_past_grace(const Order& idle, Clock::time_point now);
  // Drops the entry, whether or not a request is using it. Under the lock; never throws.
  void forget(Entries::iterator entry) noexcept;
  void release(const Session& session) noexcept;

  const std::size_t limit_;
  const std::size_t share_;  // of one address
  const Clock::duration grace_;
  const Now now_;
  std::mutex mutex_;
  Order idle_;  // the last request ended most recently first
  Order busy_;
  Entries entries_;
  // The peers holding a session; removed when they hold none.
  KeyedMap<std::string, Peer> peers_;
};

}  // namespace velmor::mcp
