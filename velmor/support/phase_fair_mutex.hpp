#pragma once
// A reader/writer mutex under which neither side can shut the other out: reads and writes
// take turns in phases.
//
//   PhaseFairMutex m;
//   std::shared_lock<PhaseFairMutex> read(m);   // or std::unique_lock for a write
//
// - A reader waits at most for the one write under way when it comes (or the one about to
//   start, waiting for the readers inside): when that write ends, every reader that came
//   meanwhile goes in at once, ahead of the writers still waiting.
// - A writer waits for the writers that came before it, in their order, and before each of
//   those writes and its own for the readers then inside (those that came while the write
//   before ran, or while this one waited outside: see lock_after). Readers that come once it
//   holds them back go in after it.
// So a steady stream of writers never starves a reader, nor a stream of readers a writer.
//
// lock_after() splits a write for a writer that must also wait for something outside the
// process (another process's file lock): it waits its turn among the writers, runs the wait
// while readers still come and go, and only then holds back new readers. Holding the mutex
// while waiting for another process would stall this process's readers for as long as that
// process writes.
//
// Not recursive in either mode: a thread that holds a read lock and asks for another one may
// wait behind a writer that waits for it, and so never return. It meets the standard
// SharedMutex requirements apart from the try_ operations, which nothing here needs.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>

namespace velmor {

class PhaseFairMutex {
 public:
  PhaseFairMutex() = default;
  PhaseFairMutex(const PhaseFairMutex&) = delete;
  PhaseFairMutex& operator=(const PhaseFairMutex&) = delete;

  void lock() { lock_after([] {}); }
  // A write that runs `outside_wait` once its turn among the writers has come, then holds the
  // mutex as lock() does. When `outside_wait` throws, the turn passes to the next writer and
  // the exception leaves, the mutex not held.
  void lock_after(const std::function<void()>& outside_wait);
  void unlock();
  void lock_shared();
  void unlock_shared();

 private:
  std::mutex mutex_;
  std::condition_variable turn_;     // writers waiting for the writers before them
  std::condition_variable drained_;  // the writer waiting for the readers inside
  std::condition_variable phase_;    // readers waiting for the write under way
  std::uint64_t next_ticket_ = 0;    // writers in order of arrival; the one served is writing
  std::uint64_t serving_ = 0;        // (or waiting outside, or for readers) until it unlocks
  std::uint64_t writes_ended_ = 0;
  bool readers_held_ = false;        // a writer holds back new readers
  std::size_t readers_inside_ = 0;
  std::size_t readers_waiting_ = 0;
};

}  // namespace velmor
