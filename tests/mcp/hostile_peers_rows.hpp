#pragma once
// The rows of the hostile-peers matrix (hostile_peers.hpp): each way a peer has tried to hold
// the MCP server, as the pattern that starts its peers, and the table of rows with the limits
// each runs under. A new way gets a pattern and a row: hostile_peers_test.cpp makes every row a
// test, which fails while the server does not serve the client (or owes the peers) under it,
// and bench/mcp_hostile.cpp measures every row, whatever its test says.
#include <brotli/encode.h>
#include <sys/resource.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/mcp/hostile_peers.hpp"

namespace velmor::mcp::hostile {

// Over and over, each time on a new connection: one of `requests` in turn, then `piece` until
// `total` bytes of it went or the server stopped taking them, then the answer, read and dropped.
// A pause between connections keeps the sockets the server closes first (waiting out their
// time on this machine) far from the ports there are.
inline void repeat(Peers& peers, std::vector<std::string> requests, std::string piece = "", std::size_t total = 0) {
  peers.loop([&peers, requests = std::move(requests), piece = std::move(piece), total, next = std::size_t{0}]() mutable {
    Wire wire(peers.port());
    bool going = wire.send(requests[next++ % requests.size()], Peers::deadline());
    for (std::size_t sent = 0; going && sent < total && !peers.stopping(); sent += piece.size())
      going = wire.send(piece, Peers::deadline());
    wire.read_reply(Peers::deadline());
    std::this_thread::sleep_for(20ms);
  });
}

// Over and over on one kept-alive connection (a new one when the server ends it): `message`,
// then its `answers` answers, then `pause`.
inline void repeat_kept(Peers& peers, std::string message, int answers = 1, std::chrono::milliseconds pause = 0ms) {
  peers.loop([&peers, message = std::move(message), answers, pause, connection = std::shared_ptr<Wire>()]() mutable {
    if (!connection) connection = std::make_shared<Wire>(peers.port());
    bool kept = connection->send(message, Peers::deadline());
    for (int i = 0; kept && i < answers; ++i) {
      const Reply reply = connection->read_reply(Peers::deadline());
      kept = reply.status != 0 && reply.field("connection") != "close";
    }
    if (!kept) connection = nullptr;
    std::this_thread::sleep_for(pause);
  });
}

// Sends `message` on a new connection from `from` and reads `answers` answers: the session ids
// they open.
inline std::vector<std::string> open_sessions(const Peers& peers, const std::string& message, int answers,
                                              in_addr_t from = INADDR_LOOPBACK) {
  std::vector<std::string> ids;
  Wire wire(peers.port(), false, from);
  wire.send(message, Clock::now() + kBound);
  for (int i = 0; i < answers; ++i)
    if (auto id = wire.read_reply(Clock::now() + kBound).field("mcp-session-id")) ids.push_back(*id);
  return ids;
}

// `count` connections that send `first` and then, all of them, a byte of `trickle` every 50 ms.
inline void trickle(Peers& peers, const std::string& first, std::string trickle, int count = 32) {
  std::vector<Wire*> wires;
  for (int i = 0; i < count; ++i) {
    wires.push_back(&peers.hold());
    wires.back()->send(first, Peers::deadline());
  }
  peers.loop([wires, trickle = std::move(trickle), next = std::size_t{0}]() mutable {
    for (Wire* wire : wires) wire->send(trickle.substr(next % trickle.size(), 1), Peers::deadline());
    ++next;
    std::this_thread::sleep_for(50ms);
  });
}

// What `wires` are owed once the client was served: each an answer that `right` accepts.
inline void owe_each(Peers& peers, std::vector<Wire*> wires, std::string what, std::function<bool(const Reply&)> right) {
  peers.owe([wires = std::move(wires), what = std::move(what), right = std::move(right)] {
    const auto deadline = Clock::now() + kBound;
    const auto given = std::count_if(wires.begin(), wires.end(), [&](Wire* w) { return right(w->read_reply(deadline)); });
    return given == std::ssize(wires) ? "" : "answered " + std::to_string(given) + " of " + std::to_string(wires.size()) + " " + what;
  });
}

// `plain` in HTTP's gzip coding, or its deflate coding (zlib's format), the stream ended by
// Z_FINISH or left open by Z_SYNC_FLUSH (all of `plain` decodable, more to come).
inline std::string zlib_coded(const std::string& plain, bool gzip, int flush = Z_FINISH) {
  z_stream z{};
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, gzip ? 15 + 16 : 15, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, plain.size()) + 16, '\0');  // a sync flush's empty block past the bound
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  z.avail_in = static_cast<uInt>(plain.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, flush);
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  return out;
}

// `plain` in HTTP's br coding, with brotli's largest window (16 MiB), the stream left open by a
// flush: a decoder holds what it decoded, up to the window, until more comes.
inline std::string brotli_flushed(const std::string& plain) {
  BrotliEncoderState* coder = BrotliEncoderCreateInstance(nullptr, nullptr, nullptr);
  BrotliEncoderSetParameter(coder, BROTLI_PARAM_QUALITY, 5);
  BrotliEncoderSetParameter(coder, BROTLI_PARAM_LGWIN, 24);
  std::string out(BrotliEncoderMaxCompressedSize(plain.size()), '\0');
  std::size_t in_left = plain.size(), out_left = out.size();
  const auto* in = reinterpret_cast<const std::uint8_t*>(plain.data());
  auto* next = reinterpret_cast<std::uint8_t*>(out.data());
  while (in_left > 0 || BrotliEncoderHasMoreOutput(coder))
    BrotliEncoderCompressStream(coder, BROTLI_OPERATION_FLUSH, &in_left, &in, &out_left, &next, nullptr);
  BrotliEncoderDestroyInstance(coder);
  out.resize(out.size() - out_left);
  return out;
}

// `bytes` of JSON-like text that codes small: a 2 KiB run, over and over.
inline std::string repeated_text(std::size_t bytes) {
  std::string run;
  for (std::size_t i = 0; run.size() < 2048; ++i) run += "{\"k" + std::to_string(i * 7919 % 100003) + "\": 1}, ";
  std::string text;
  text.reserve(bytes + run.size());
  while (text.size() < bytes) text += run;
  text.resize(bytes);
  return text;
}

// A JSON object of about `bytes` whose keys share the low 19 bits of their unkeyed std::hash, up
// to a spread of 1024, as an outsider finds them by trial: one run of slots in any index of up to
// 2^19 slots hashed without a secret.
inline std::string colliding_object(std::size_t bytes) {
  constexpr std::uint64_t kLowBits = (std::uint64_t{1} << 19) - 1, kSpread = 1024;
  std::string object = "{", candidate = "k0000000000";
  while (object.size() + 20 < bytes) {
    for (std::size_t d = candidate.size() - 1; candidate[d]++ == '9'; --d) candidate[d] = '0';
    if ((std::hash<std::string_view>{}(candidate) & kLowBits) >= kSpread) continue;
    object += (object.size() > 1 ? ", \"" : "\"") + candidate + "\": 0";
  }
  return object + "}";
}

namespace patterns {

inline void none(Peers&, const ServerLimits&) {}

inline void idle_kept_alive(Peers& peers, const ServerLimits&) {
  for (int i = 0; i < 64; ++i) {
    Wire& wire = peers.hold();
    wire.send(request("GET", "/health"), Peers::deadline());
    wire.read_reply(Peers::deadline());
  }
}

inline void silent(Peers& peers, const ServerLimits&) {
  for (int i = 0; i < 64; ++i) peers.hold();
  peers.settle();
}

inline void slow_headers(Peers& peers, const ServerLimits&) {
  trickle(peers, "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n", "X-Slow: abcdefgh\r\n");
}

inline void slow_bodies(Peers& peers, const ServerLimits&) {
  trickle(peers, mcp_post_head("Content-Length: 4096\r\n"), " ");
}

inline void length_past_the_cap(Peers& peers, const ServerLimits& limits) {
  const std::size_t length = 4 * limits.max_body_bytes;
  repeat(peers, {mcp_post_head("Content-Length: " + std::to_string(length) + "\r\n")}, std::string(16 << 10, ' '), length);
}

inline void chunked_past_the_cap(Peers& peers, const ServerLimits& limits) {
  repeat(peers, {mcp_post_head("Transfer-Encoding: chunked\r\n")}, "4000\r\n" + std::string(16 << 10, ' ') + "\r\n",
         4 * limits.max_body_bytes);
}

inline void compressed_bombs(Peers& peers, const ServerLimits& limits) {
  const std::string bomb = zlib_coded(std::string(64 * limits.max_body_bytes, ' '), false);
  repeat(peers, {mcp_post(bomb, "Content-Encoding: deflate\r\n")});
}

// Coded bodies left open, their peers holding their connections: 8 br bodies of 15 MiB of text
// in 386 bytes (a decoder would hold the 15 MiB in its window), and 256 gzip bodies of 48 KiB (a
// decoder would hold its state and window for each), each stream flushed, its body's length
// announcing bytes that never come. Every one is owed its 415, refused from its header.
inline void coded_bodies_left_open(Peers& peers, const ServerLimits&) {
  std::vector<Wire*> wires;
  const auto send_open = [&](int count, std::string_view coding, const std::string& coded) {
    const std::string framing = "Content-Encoding: " + std::string(coding) +
                                "\r\nContent-Length: " + std::to_string(coded.size() + 8) + "\r\n";
    for (int i = 0; i < count; ++i) {
      wires.push_back(&peers.hold());
      wires.back()->send(mcp_post_head(framing) + coded, Peers::deadline());
    }
  };
  send_open(8, "br", brotli_flushed(repeated_text(15 << 20)));
  send_open(256, "gzip", zlib_coded(repeated_text(48 << 10), true, Z_SYNC_FLUSH));
  owe_each(peers, std::move(wires), "unfinished coded bodies with their 415", [](const Reply& reply) {
    return reply.status == 415 && reply.field("accept-encoding") == "identity";
  });
}

// Twice as many as the budget would hold if an announced length took its share.
inline void announced_never_sent(Peers& peers, const ServerLimits& limits) {
  const std::string head = mcp_post_head("Content-Length: " + std::to_string(limits.max_body_bytes) + "\r\n");
  for (std::size_t i = 0; i < 2 * limits.peer_bytes_budget / limits.max_body_bytes; ++i)
    peers.hold().send(head, Peers::deadline());
  peers.settle();
}

// Peers whose header, just under the 16 KiB bound, announces a body of 1,000 bytes that never
// comes: 1,000 of them, or as many as half this process's descriptors allow (a test's server
// holds the other ends). Their wires, held until the row ends.
inline std::vector<Wire*> headers_left_waiting(Peers& peers, const std::string& fields) {
  rlimit descriptors{};
  ::getrlimit(RLIMIT_NOFILE, &descriptors);
  const auto count = std::min<rlim_t>(1000, descriptors.rlim_cur / 2 - 256);
  const std::string head = mcp_post_head("Content-Length: 1000\r\n" + fields);
  std::vector<Wire*> wires;
  for (rlim_t i = 0; i < count; ++i) {
    wires.push_back(&peers.hold());
    wires.back()->send(head, Peers::deadline());
  }
  peers.settle();
  return wires;
}

// Each header about 4,000 empty fields: every peer is owed its 431 at once.
inline void empty_fields(Peers& peers, const ServerLimits&) {
  std::string fields;
  while (fields.size() < 16'000) fields += "a:\r\n";
  owe_each(peers, headers_left_waiting(peers, fields), "headers of 4,000 empty fields with their 431",
           [](const Reply& reply) { return reply.status == 431; });
}

// Each header 98 fields, 160 bytes each: within every bound, held until the body deadline.
inline void fields_at_the_bound(Peers& peers, const ServerLimits&) {
  std::string fields;
  for (int i = 10; i < 10 + 95; ++i) fields += "X-F" + std::to_string(i) + ": " + std::string(152, 'f') + "\r\n";
  headers_left_waiting(peers, fields);
}

// A ping without a session is answered 400 with its id whole: an id near the cap, an answer as
// large, left unread until the row ends.
inline void answers_never_read(Peers& peers, const ServerLimits& limits) {
  const std::string ping =
      R"({"jsonrpc": "2.0", "id": ")" + std::string(limits.max_body_bytes - 64, 'i') + R"(", "method": "ping"})";
  for (int i = 0; i < 8; ++i) {
    Wire& wire = peers.hold(true);
    wire.send(mcp_post(ping), Peers::deadline());
    wire.readable_by(Peers::deadline());  // its answer has begun
  }
}

inline void pipelined_flood(Peers& peers, const ServerLimits&) {
  std::string burst;
  for (int i = 0; i < 64; ++i) burst += stateless_call("echo");
  for (int i = 0; i < 4; ++i) repeat_kept(peers, burst, 64);
}

// The whole limit held by silent connections, and 400 more past it; the held ones wait out
// their header deadline (the row's limits make it short).
inline void connection_flood(Peers& peers, const ServerLimits& limits) {
  for (std::size_t i = 0; i < limits.max_connections + 400; ++i) peers.hold();
}

inline void colliding_keys(Peers& peers, const ServerLimits& limits) {
  const std::string ping = R"({"jsonrpc": "2.0", "id": 1, "method": "ping", "params": )" +
                           colliding_object(limits.max_body_bytes - 128) + "}";
  for (int i = 0; i < 2; ++i) repeat_kept(peers, mcp_post(ping));
}

inline void deep_nesting(Peers& peers, const ServerLimits&) {
  const std::string past = std::string(kMaxJsonDepth + 1, '[') + std::string(kMaxJsonDepth + 1, ']');
  const std::string at = R"({"jsonrpc": "2.0", "id": 1, "method": "ping", "params": {"x": )" +
                         std::string(kMaxJsonDepth - 2, '[') + std::string(kMaxJsonDepth - 2, ']') + "}}";
  repeat_kept(peers, mcp_post(past));
  repeat_kept(peers, mcp_post(at));
}

// Each of `sessions`, pinged over and over from four threads (each thread a quarter of them, or
// all of one when there are fewer than four).
inline void keep_pinging(Peers& peers, const std::vector<std::string>& sessions) {
  for (std::size_t thread = 0; thread < 4 && !sessions.empty(); ++thread) {
    std::string pings;
    int count = 0;
    for (std::size_t i = thread; i < std::max<std::size_t>(4, sessions.size()); i += 4, ++count)
      pings += mcp_post(ping_body(2), on_session(sessions[i % sessions.size()]));
    repeat_kept(peers, pings, count);
  }
}

// 64 sessions whose clientInfo holds 512 KiB of text, opened 8 at a time, then pinged over and over.
inline void large_client_infos(Peers& peers, const ServerLimits&) {
  const std::string init =
      mcp_post(initialize_body("2025-11-25", R"({"name": "large", "version": "1", "notes": ")" + std::string(512 << 10, 'n') + R"("})"));
  std::vector<std::vector<std::string>> opened(8);
  {
    std::vector<std::thread> openers;
    for (std::vector<std::string>& ids : opened)
      openers.emplace_back([&] {
        for (int i = 0; i < 8; ++i)
          for (std::string& id : open_sessions(peers, init, 1)) ids.push_back(std::move(id));
      });
    for (std::thread& opener : openers) opener.join();
  }
  std::vector<std::string> sessions;
  for (const std::vector<std::string>& ids : opened) sessions.insert(sessions.end(), ids.begin(), ids.end());
  keep_pinging(peers, sessions);
}

// One session whose clientInfo holds 1 MiB of small keys, pinged over and over.
inline void client_info_of_small_keys(Peers& peers, const ServerLimits&) {
  std::string info = R"({"name": "keys", "version": "1")";
  for (int i = 0; info.size() < (1 << 20); ++i) info += ", \"k" + std::to_string(i) + "\": 0";
  keep_pinging(peers, open_sessions(peers, mcp_post(initialize_body("2025-11-25", info + "}")), 1));
}

// The session table filled by one burst of initializes, as far as the client's own address may
// hold it, and the burst sent again every 2 s: each later burst takes again what the grace has
// freed (a peer of the client's address that times its bursts to the grace keeps that
// address's share as any client using its sessions would), so between the grace and the next
// burst a new client must get in.
inline void initialize_bursts(Peers& peers, const ServerLimits& limits) {
  std::string burst;
  for (std::size_t i = 0; i < limits.max_sessions; ++i)
    burst += mcp_post(initialize_body("2025-11-25", R"({"name": "burst", "version": "1"})"));
  open_sessions(peers, burst, static_cast<int>(limits.max_sessions));
  repeat_kept(peers, burst, static_cast<int>(limits.max_sessions), 2s);
}

// The session table opened from one address other than the client's (127.0.0.2) as far as it
// may, each session pinged over and over, far within the grace, and that address initializing
// again, 16 at a time, without pause: one address that keeps every place it may hold in use and
// wants more.
inline void one_address_holds_the_table(Peers& peers, const ServerLimits& limits) {
  constexpr in_addr_t kHolder = INADDR_LOOPBACK + 1;
  const std::string init = mcp_post(initialize_body("2025-11-25", R"({"name": "holder", "version": "1"})"));
  std::string burst;
  for (std::size_t i = 0; i < limits.max_sessions; ++i) burst += init;
  keep_pinging(peers, open_sessions(peers, burst, static_cast<int>(limits.max_sessions), kHolder));
  std::string again;
  for (int i = 0; i < 16; ++i) again += init;
  peers.loop([&peers, again] { open_sessions(peers, again, 16, kHolder); });
}

// Every worker kept busy with slow calls, while 4,000 peers send a slow call each and reset.
inline void busy_workers_and_resets(Peers& peers, const ServerLimits&) {
  const std::string slow = stateless_call("slow");
  for (int i = 0; i < workers(); ++i) repeat_kept(peers, slow);
  for (int i = 0; i < 4000; ++i) {
    Wire wire(peers.port());
    wire.send(slow, Peers::deadline());
    wire.reset();
  }
}

// Every worker kept busy with slow calls, while peers send a slow call each, then the end of
// their stream (half of them) or a byte of a next request, and once the server has seen that, a
// reset: 24 at a time, over and over.
inline void busy_workers_and_resets_after_a_word(Peers& peers, const ServerLimits&) {
  const std::string slow = stateless_call("slow");
  for (int i = 0; i < workers(); ++i) repeat_kept(peers, slow);
  peers.loop([&peers, slow] {
    std::vector<std::unique_ptr<Wire>> batch;
    for (int i = 0; i < 24; ++i) batch.push_back(std::make_unique<Wire>(peers.port()));
    for (auto& wire : batch) wire->send(slow, Peers::deadline());
    peers.settle();
    for (std::size_t i = 0; i < batch.size(); ++i)
      if (i % 2) batch[i]->send("P", Peers::deadline());
      else batch[i]->shut_sending();
    peers.settle();
    for (auto& wire : batch) wire->reset();
  });
}

inline void slow_calls_whose_peers_left(Peers& peers, const ServerLimits&) {
  for (int i = 0; i < 64; ++i) Wire(peers.port()).send(stateless_call("slow"), Peers::deadline());
}

// Peers within HTTP: each sends a whole request and shuts its sending side, then reads; each is
// owed its answer.
inline void half_closing(Peers& peers, const ServerLimits&) {
  const std::vector<std::string> session =
      open_sessions(peers, mcp_post(initialize_body("2025-11-25", R"({"name": "nc", "version": "1"})")), 1);
  std::vector<Wire*> wires;
  for (int i = 0; i < 20; ++i) {
    wires.push_back(&peers.hold());
    wires.back()->send(i % 2 || session.empty() ? stateless_call("echo") : mcp_post(ping_body(2), on_session(session[0])),
                       Peers::deadline());
    wires.back()->shut_sending();
  }
  owe_each(peers, std::move(wires), "peers that half-closed after a whole request",
           [](const Reply& reply) { return reply.status == 200; });
}

inline void doubled_host_or_origin(Peers& peers, const ServerLimits&) {
  repeat(peers, {"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.example\r\n\r\n",
                 request("POST", "/mcp", "Origin: http://127.0.0.1\r\nOrigin: http://evil.example\r\n", ping_body(1))});
}

inline void rebinding_names(Peers& peers, const ServerLimits&) {
  const std::string init = initialize_body("2025-11-25", R"({"name": "page", "version": "1"})");
  repeat(peers, {"GET /health HTTP/1.1\r\nHost: evil.example\r\n\r\n",
                 "POST /mcp HTTP/1.1\r\nHost: evil.example:80\r\nContent-Type: application/json\r\nContent-Length: " +
                     std::to_string(init.size()) + "\r\n\r\n" + init,
                 mcp_post(init, "Origin: http://evil.example\r\n")});
}

inline void framing_tricks(Peers& peers, const ServerLimits&) {
  const std::string chunk = "5\r\nhello\r\n0\r\n";
  repeat(peers, {mcp_post_head("Transfer-Encoding: gzip, chunked\r\n") + chunk + "\r\n",
                 mcp_post_head("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n") + chunk + "\r\n",
                 mcp_post_head("Transfer-Encoding: chunked\r\n") + chunk + "Content-Length: 5\r\n\r\n",
                 request("GET", "/health", "X-Large: " + std::string(17 << 10, 'h') + "\r\n"),
                 mcp_post(ping_body(1), "Content-Encoding: compress\r\n"),
                 request("POST", "/nowhere", "Content-Length: 4194304\r\n")});
}

// Chunk lines of 60 KB, their extension past the bound a header has: 64 peers whose line never
// ends, each owed its 400 at once, and initializes whose line is whole, over and over.
inline void long_chunk_extensions(Peers& peers, const ServerLimits&) {
  const std::string init = initialize_body("2025-11-25", R"({"name": "extended", "version": "1"})");
  std::ostringstream size;
  size << std::hex << init.size();
  const std::string line = size.str() + ";" + std::string(60'000, 'x');
  const std::string head = mcp_post_head("Transfer-Encoding: chunked\r\n");
  std::vector<Wire*> wires;
  for (int i = 0; i < 64; ++i) {
    wires.push_back(&peers.hold());
    wires.back()->send(head + line, Peers::deadline());
  }
  repeat(peers, {head + line + "\r\n" + init + "\r\n0\r\n\r\n"});
  owe_each(peers, std::move(wires), "chunk lines that never end with their 400",
           [](const Reply& reply) { return reply.status == 400; });
}

// Short texts whose parsed form alone passes the whole budget: refused once the reading has
// taken the budget's room, which the client meanwhile finds taken.
inline void parsed_past_the_budget(Peers& peers, const ServerLimits& limits) {
  std::string zeros = R"({"jsonrpc": "2.0", "id": 1, "method": "ping", "params": {"x": [0)";
  while (zeros.size() + 16 < limits.max_body_bytes) zeros += ",0";
  repeat_kept(peers, mcp_post(zeros + "]}}"), 1, 20ms);
}

// 8 peers posting lists of 9,000 zeros over and over: 18 KB each, whose parsed form the ledger
// allows at about 60 times their text, refused 400 once parsed (no batch holds that many).
inline void zero_lists_refused_after_parse(Peers& peers, const ServerLimits&) {
  std::string zeros = "[0";
  for (int i = 1; i < 9000; ++i) zeros += ",0";
  for (int i = 0; i < 8; ++i) repeat_kept(peers, mcp_post(zeros + "]"));
}

// A session at the revision that takes batches, sent batches at the bound of their messages and
// one past it, over and over.
inline void batches_at_the_bounds(Peers& peers, const ServerLimits& limits) {
  const std::vector<std::string> session =
      open_sessions(peers, mcp_post(initialize_body("2025-03-26", R"({"name": "batches", "version": "1"})")), 1);
  if (session.empty()) return;
  const std::string call = R"({"jsonrpc": "2.0", "id": 1, "method": "tools/call", "params": {"name": "echo", "arguments": {"t": ")" +
                           std::string(512, 't') + R"("}}})";
  std::string batch = "[" + call;
  for (std::size_t i = 1; i < limits.max_batch_items; ++i) batch += ", " + call;
  repeat_kept(peers, mcp_post(batch + "]", on_session(session[0], "2025-03-26")));
  repeat_kept(peers, mcp_post(batch + ", " + call + "]", on_session(session[0], "2025-03-26")));
}

}  // namespace patterns

// Every row, the one with no other peers first.
inline const std::vector<Row>& rows() {
  using namespace patterns;
  static const std::vector<Row> table = {
      {"no_other_peers", "nothing: the client alone", none},
      {"idle_kept_alive", "64 connections served once and kept alive, idle", idle_kept_alive},
      {"silent", "64 connections that never send a byte", silent},
      {"slow_headers", "32 connections trickling their header a byte each 50 ms", slow_headers},
      {"slow_bodies", "32 connections trickling their body a byte each 50 ms", slow_bodies},
      {"length_past_the_cap", "bodies announcing 4 times the cap, sent on", length_past_the_cap},
      {"chunked_past_the_cap", "chunked bodies running past the cap", chunked_past_the_cap},
      {"compressed_bombs", "deflate bodies that would unpack to 64 times the cap, refused unread", compressed_bombs},
      {"coded_bodies_left_open", "8 br bodies of 15 MiB and 256 gzip bodies, each left open after a flush",
       coded_bodies_left_open},
      {"announced_never_sent", "bodies announcing the cap, twice what the budget holds, none of it sent",
       announced_never_sent},
      {"empty_fields", "1,000 headers of 4,000 empty fields each, announcing a body that never comes", empty_fields,
       small_limits([](ServerLimits& l) { l.max_connections = 2048; })},
      {"fields_at_the_bound", "1,000 headers of 98 fields in 15 KB each, announcing a body that never comes",
       fields_at_the_bound, small_limits([](ServerLimits& l) { l.max_connections = 2048; })},
      {"answers_never_read", "8 peers that read none of their answers, each near the cap", answers_never_read,
       bodies(256 << 10, 4 << 20)},
      {"pipelined_flood", "4 connections each pipelining 64 tool calls at a time", pipelined_flood},
      {"connection_flood", "the connection limit held by silent peers, 400 more past it", connection_flood,
       small_limits([](ServerLimits& l) {
         l.max_connections = 16;
         l.header_timeout = 500ms;
       }),
       Patience::retrying},
      {"colliding_keys", "bodies of keys chosen to collide under an unkeyed hash", colliding_keys,
       bodies(512 << 10, 32 << 20)},
      {"deep_nesting", "bodies nested past the JSON depth limit and just within it", deep_nesting, bodies(64 << 10, 16 << 20)},
      {"large_client_infos", "64 sessions with 512 KiB of clientInfo each, pinged over and over", large_client_infos,
       bodies(2 << 20, 64 << 20)},
      {"client_info_of_small_keys", "a session whose clientInfo holds 1 MiB of small keys, pinged over and over",
       client_info_of_small_keys, bodies(2 << 20, 64 << 20)},
      {"initialize_bursts", "bursts of initializes that fill the session table, every 2 s", initialize_bursts,
       small_limits([](ServerLimits& l) {
         l.max_sessions = 16;
         l.session_idle_timeout = 1s;  // the grace after which a burst's sessions give way
       }),
       Patience::retrying},
      {"one_address_holds_the_table", "one other address holding its share of the sessions, pinging each and initializing more",
       one_address_holds_the_table},
      {"busy_workers_and_resets", "every worker on slow calls while 4,000 peers send a call and reset",
       busy_workers_and_resets},
      {"busy_workers_and_resets_after_a_word",
       "every worker on slow calls while peers send a call, half-close or send a byte, then reset, 24 at a time",
       busy_workers_and_resets_after_a_word},
      {"slow_calls_whose_peers_left", "64 peers that call the slow tool and close at once", slow_calls_whose_peers_left},
      {"half_closing", "20 peers that shut their sending side after a whole request (owed their answers)", half_closing},
      {"doubled_host_or_origin", "requests with two Host or two Origin fields", doubled_host_or_origin},
      {"rebinding_names", "requests with a Host or Origin a rebinding page sends", rebinding_names},
      {"framing_tricks", "transfer codings listed or doubled, framing trailers, large headers, unknown codings and paths",
       framing_tricks},
      {"long_chunk_extensions", "chunk lines of 60 KB: 64 that never end, and whole ones over and over",
       long_chunk_extensions},
      {"parsed_past_the_budget", "short bodies whose parsed form passes the whole budget", parsed_past_the_budget,
       small_limits(), Patience::retrying},
      {"zero_lists_refused_after_parse", "8 peers posting lists of 9,000 zeros, refused after their parse",
       zero_lists_refused_after_parse, bodies(64 << 10, 16 << 20)},
      {"batches_at_the_bounds", "batches of as many messages as allowed, and one more", batches_at_the_bounds,
       bodies(64 << 10, 16 << 20)},
  };
  return table;
}

}  // namespace velmor::mcp::hostile
