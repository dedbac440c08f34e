#pragma once
// How this library's modules share the process's allocator, said once; the modules that rely on
// it point here (mcp/server.hpp and its connection layer).
//
//   if (held >= memory::kLargeRequest) memory::give_back();    // a request's memory is free
//   if (connection_fall.fell(open.size())) memory::give_back(); // after a connection closed
//
// - No module changes the allocator's settings (glibc's mallopt): they are the host's, who may
//   set them in its environment (MALLOC_MMAP_THRESHOLD_, GLIBC_TUNABLES) or by mallopt itself.
// - So glibc's defaults hold unless the host says otherwise: a block of 128 KiB or more is first
//   mapped from the system on its own and unmapped when freed, and freeing such a block raises
//   the mmap threshold to its size (up to 32 MiB) and the trim threshold to twice that, after
//   which blocks of that size come from the heap and free memory stays there up to the trim
//   threshold. A server that serves large requests back to back thus reuses the heap of the
//   last one instead of faulting it in again.
// - A module that holds memory for peers, who choose how much and when (the MCP server), gives
//   the free memory back at moments of its own, with give_back(): when a request that held
//   kLargeRequest or more is done, and when its open connections fall to half a peak of
//   kManyConnections or more (ConnectionFall), as when peers that sent half a header each are
//   dropped together. Between those moments nothing is given back, so back-to-back small
//   requests and tool calls never pay for it.
// - What give_back() reaches: every free block of a page or more, in every arena, and the free
//   top of the main arena (the first thread's heap). What it cannot: the free top of another
//   thread's arena, which glibc gives back only as it frees a block and finds that top past the
//   trim threshold. So a worker thread that served a large request may keep up to that threshold
//   (twice the largest mapped block the process has freed, 64 MiB at most) until it serves
//   another; bench/mcp_server.cpp measures what stays (BM_IdleAfterBodies,
//   BM_ResidentAfterRounds). A host that wants that back too sets glibc's trim threshold itself,
//   which also fixes the mmap threshold, so that its large blocks fault in again each time.
// - give_back() walks every arena's free lists under that arena's lock, and what it gives back
//   faults in again at its next use.
// Under another allocator (a sanitizer's), give_back() reaches nothing of it.
#include <cstddef>

namespace velmor::memory {

// A request that held this much of a server's memory gives the free memory back when done.
inline constexpr std::size_t kLargeRequest = std::size_t{1} << 20;
// The peak of open connections from which a fall to half gives memory back: a connection that
// has read 12 KiB of a header holds about 18 KiB (BM_IdleAfterSlowHeaders), so this many hold a
// few MiB.
inline constexpr std::size_t kManyConnections = 256;

// Gives the allocator's free memory back to the system (glibc's malloc_trim), as said above.
void give_back();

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
