#pragma once
// How this library's modules share the process's allocator, said once; the modules that rely on
// it point here (mcp/server.hpp and its connection layer).
//
//   if (received >= memory::kLargeRequest) memory::give_back();   // on a worker, a request done
//   if (connection_fall.fell(open.size())) post(workers, memory::give_back);  // a connection closed
//
// - No module changes the allocator's settings (glibc's mallopt): they are the host's, who may
//   set them in its environment (MALLOC_MMAP_THRESHOLD_, GLIBC_TUNABLES) or by mallopt itself.
// - So glibc's defaults hold unless the host says otherwise: a block of 128 KiB or more is first
//   mapped from the system on its own and unmapped when freed, and freeing such a block raises
//   the mmap threshold to its size (up to 32 MiB) and the trim threshold to twice that, after
//   which blocks of that size come from the heap and free memory stays there up to the trim
//   threshold. A server that serves large requests back to back thus reuses the heap of the
//   last one instead of faulting it in again.
// - A module that holds memory for peers, who choose how much and when (the MCP server), asks to
//   give the free memory back at moments of its own, with give_back(): when a request whose
//   bytes received (its body as the peer sent it) were kLargeRequest or more is done, and when
//   its open connections fall to half a peak of kManyConnections or more (ConnectionFall), as
//   when peers that sent half a header each are dropped together. What is large is what the
//   peer sent, never what its parsed form was allowed to take (up to about 60 times its text for
//   a list of zeros): a short text parsed into many small values frees them to its thread's heap,
//   which the next request reuses, and must not buy work out of proportion to its bytes. Between
//   those moments nothing is given back, so back-to-back small requests and tool calls never pay
//   for it.
// - When give_back() runs: at most one at a time in the process, and none starts within
//   kGiveBackInterval of the end of the last (measured on the monotonic clock). A call that comes
//   meanwhile returns at once, having done nothing: it neither waits nor queues, so many
//   threads asking together cost one give-back, and a flood of large requests one an interval
//   at most, counted from the end of the last, so that give-backs of a second each take at most
//   half of one thread's time. A call skipped so leaves the free memory where it is until the
//   next call that runs; so a module whose call was skipped calls again once an interval has
//   passed with no call of its own, until one runs (the MCP server does: http_listener.hpp). The
//   state behind this (two atomics) is the process's, as the allocator is: every module's calls
//   share it.
// - What a burst leaves resident, and for how long: while it lasts, what peers hold at once (at
//   most the peer budget: mcp/peer_ledger.hpp) and what the allocator keeps of the requests
//   freed since the last give-back, up to an interval's worth of them. After its last large
//   request or connection fall, that goes back within about two intervals and a give-back's own
//   time, but for what no give-back reaches (below). Measured in bench/mcp_server.cpp
//   (BM_UnreadAnswers: `rss_rise_mib` while it lasts, `left_mib` after; BM_IdleAfterSlowHeaders).
// - What it costs: glibc's malloc_trim walks every arena's free lists under that arena's lock,
//   so its time is linear in the free blocks of the whole process, the host's included (a
//   quarter second for 400k free blocks of 12 KiB), and every thread that allocates or frees in
//   the arena being walked waits for that arena's walk; what it gives back faults in again at
//   its next use. So a module asks for it only on a thread where that wait holds back no one
//   else: a worker that finished a request, or one it is handed to.
// - Whose arena it holds: the main arena (the first thread's heap) is the host's, with as many free
//   blocks as the host left there, and a host commonly serves from its main thread. So a module
//   that waits on every peer's socket does so from a thread it starts itself, never from its
//   caller. glibc gives a thread its arena at the thread's first allocation: an arena no live
//   thread uses, if any (one whose threads have all ended, the last ended first), else a new one
//   while the process has fewer than 8 per processor (its default bound), else one it shares. So
//   the walk the waiting thread can wait for is the walk of an arena whose free blocks are the
//   module's only while no thread of the host's has ended leaving its arena free, and glibc's bound
//   is not reached. Where that stops, the claim stops: a host that built its heap on a thread that
//   has ended (a loader) hands that heap, free blocks and all, to the next thread that allocates,
//   the server's waiting thread as a rule, and every give-back's walk of it then holds the waiting
//   thread, and with it every connection, once an interval at most while peers send large requests
//   (bench/mcp_server.cpp, BM_PingBesidePoster/poster:1/heap:1: the longest ping and /health wait a
//   whole walk). Past glibc's bound the waiting thread may share the host's arena likewise. No
//   module can choose its thread's arena, and the walk is glibc's only way to give back a free
//   block below a heap's top; holding no one would take no walk at all, the bodies and answers
//   lying in blocks the server gives back itself, apart from the allocator, which the routes rule
//   out: they take and return ordinary std::strings (mcp/server.hpp). A host keeps its heap off the
//   server's threads by keeping the thread that built it (a loader that lives on while the server
//   runs).
// - What give_back() reaches: every free block of a page or more, in every arena, and the free
//   top of the main arena (the first thread's heap). What it cannot: the free top of another
//   thread's arena, which glibc gives back only as it frees a block and finds that top past the
//   trim threshold. So a worker thread that served a large request may keep up to that threshold
//   (twice the largest mapped block the process has freed, 64 MiB at most) until it serves
//   another; bench/mcp_server.cpp measures what stays (BM_IdleAfterBodies,
//   BM_ResidentAfterRounds). A host that wants that back too sets glibc's trim threshold itself,
//   which also fixes the mmap threshold, so that its large blocks fault in again each time.
// Under another allocator (a sanitizer's), give_back() reaches nothing of it.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <utility>

namespace velmor::memory {

// A request that received this much from its peer gives the free memory back when done.
inline constexpr std::size_t kLargeRequest = std::size_t{1} << 20;
// The peak of open connections from which a fall to half gives memory back: a connection that
// has read 12 KiB of a header holds about 18 KiB (BM_IdleAfterSlowHeaders), so this many hold a
// few MiB.
inline constexpr std::size_t kManyConnections = 256;
// The least time from the end of one give-back to the start of the next, in the whole process.
inline constexpr std::chrono::milliseconds kGiveBackInterval{1000};

// Gives the allocator's free memory back to the system (glibc's malloc_trim), as said above,
// through the process's one GiveBackGate; whether it ran (false: another ran, or one ended
// within the interval). Any thread.
bool give_back();

// The rule of when a give-back may run, apart from what it runs and from the clock, so that a
// test can drive it: at most one at a time, none within `interval` of the end of the last.
class GiveBackGate {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  explicit GiveBackGate(Clock::duration interval = kGiveBackInterval, Now now = Clock::now)
      : interval_(interval), now_(std::move(now)) {}

  // Runs `give`, which must not throw, on this thread unless another runs or the last ended
  // less than the interval ago; whether it ran. Any thread.
  bool run(const std::function<void()>& give);

 private:
  const Clock::duration interval_;
  const Now now_;
  std::atomic<bool> running_{false};
  std::atomic<Clock::rep> next_{Clock::duration::min().count()};  // the earliest start, in ticks
};

// A server's open connections, followed from one thread: whether they have fallen to half their
// peak since the last fall, the peak being kManyConnections or more. The peak then starts again
// from there.
class ConnectionFall {
 public:
  // The connections still open, told as each closes (the peak is the most told).
  bool fell(std::size_t open);

 private:
  std::size_t peak_ = 0;
};

}  // namespace velmor::memory
