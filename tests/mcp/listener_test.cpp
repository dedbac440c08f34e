// The connection layer alone (velmor/mcp/http_listener), served on a thread of its own on
// 127.0.0.1 (names carry "Thread") and asked through cpp-httplib.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "mcp/gate.hpp"
#include "mcp/peer.hpp"
#include "support/eventually.hpp"
#include "support/glibc_heap.hpp"
#include "support/log_capture.hpp"
#include "velmor/mcp/http_listener.hpp"
#include "velmor/support/memory_policy.hpp"

namespace velmor::mcp {
namespace {

using ::testing::Each;
using ::testing::HasSubstr;
using ::testing::Ne;
using ::testing::SizeIs;

std::string post(const std::string& path, const std::string& body) {
  return "POST " + path + " HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A step of the event loop that throws (here the test of where a request is served, which runs
// on that loop's thread) ends its connection, is logged, and serving goes on.
TEST(McpListenerThread, AStepThatThrowsIsLoggedAndServingGoesOn) {
  testkit::LogCapture logs;
  HttpListener listener(
      ServerLimits{}, [](const HttpRequest&) { return HttpResponse{.body = "served", .content_type = "text/plain"}; },
      [](const HttpRequest& request) {
        if (request.path == "/throw") throw std::runtime_error("no place for " + request.path);
        return Serving::worker;
      });
  const int port = std::get<int>(listener.bind("127.0.0.1", 0));
  std::thread serving([&] { listener.serve(); });
  constexpr int kThrows = 3;
  for (int i = 0; i < kThrows; ++i) {
    httplib::Client client("127.0.0.1", port);
    EXPECT_FALSE(client.Get("/throw")) << "its connection ends with the step";
    const httplib::Result served = client.Get("/ok");
    EXPECT_TRUE(served && served->body == "served") << "after throw " << i;
  }
  listener.stop();
  serving.join();
  EXPECT_THAT(logs.messages(), SizeIs(kThrows));
  EXPECT_THAT(logs.messages(), Each(HasSubstr("no place for /throw")));
}

// A host that serves from its main thread keeps its own blocks in that thread's heap (glibc's
// main arena), which a give-back walks under its lock for as long as those blocks take: the
// thread that waits on every peer's socket draws on a heap of its own, so no give-back's walk
// of the host's blocks holds it.
TEST(McpListenerThread, TheWaitingThreadDrawsOnNoHeapOfAHostServingFromItsMainThread) {
  if (!testkit::kGlibcAllocates) GTEST_SKIP() << "a sanitizer's allocator has no arenas of glibc's";
  ASSERT_EQ(::gettid(), ::getpid()) << "the test runs on the process's main thread";
  std::atomic<int> from_main{-1};
  HttpListener listener(
      ServerLimits{}, [](const HttpRequest&) { return HttpResponse{}; },
      [&](const HttpRequest&) {
        void* block = std::malloc(4096);  // past the per-thread cache, so from its arena
        from_main = testkit::from_main_arena(block) ? 1 : 0;
        std::free(block);
        return Serving::light;
      });
  const int port = std::get<int>(listener.bind("127.0.0.1", 0));
  std::thread asking([&] {
    httplib::Client client("127.0.0.1", port);
    EXPECT_TRUE(client.Get("/x"));
    listener.stop();
  });
  listener.serve();
  asking.join();
  EXPECT_EQ(from_main, 0) << "1: the waiting thread allocated from the host's heap";
}

// How a peer goes while its request waits for a worker: what it sends first, which the server
// sees before the reset that follows.
struct Leaving {
  const char* what;
  std::function<void(Peer&)> first;
  // Whether its connection is freed at once, before a worker comes to its request: not when
  // urgent data ended the watch of the peer, and only the worker's check sees the reset.
  bool freed_at_once = true;
};

// A peer that resets while its request waits for a worker leaves nothing behind, whatever it
// sent before: its request never runs (every handler call passes the gate, which counts them),
// its connection is freed, and at once unless urgent data stopped the watch.
TEST(McpListenerThread, PeersGoneWhileTheirRequestsWaitAreFreedAndNeverRun) {
  const Leaving leavings[] = {
      {"a reset alone", [](Peer&) {}},
      {"the end of its stream, then a reset", [](Peer& peer) { peer.shut_sending(); }},
      {"a byte of its next request, then a reset", [](Peer& peer) { peer.send("P"); }},
      {"a byte, then urgent data, then a reset",
       [](Peer& peer) {
         peer.send("P");
         peer.send_urgent('!');
       },
       false},
  };
  const int workers = static_cast<int>(std::max(8u, std::thread::hardware_concurrency()));
  for (const Leaving& leaving : leavings) {
    SCOPED_TRACE(leaving.what);
    Gate gate;
    HttpListener listener(
        ServerLimits{},
        [&](const HttpRequest& r) {
          if (r.path != "/light") gate.pass();
          return HttpResponse{.body = "served", .content_type = "text/plain"};
        },
        // The light path answers on the waiting thread: by its answer, that thread has seen what
        // came before.
        [](const HttpRequest& r) { return r.path == "/light" ? Serving::light : Serving::worker; });
    const int port = std::get<int>(listener.bind("127.0.0.1", 0));
    std::thread serving([&] { listener.serve(); });
    const auto settle = [&] {
      Peer probe(port);
      ASSERT_TRUE(probe.send("GET /light HTTP/1.1\r\nHost: a\r\n\r\n"));
      ASSERT_EQ(probe.read_reply().status, 200);
    };
    std::vector<std::unique_ptr<Peer>> running;
    for (int i = 0; i < workers; ++i) {
      running.push_back(std::make_unique<Peer>(port));
      ASSERT_TRUE(running.back()->send(post("/slow", "")));
    }
    ASSERT_TRUE(gate.wait_inside(workers));

    constexpr std::size_t kGone = 64;
    const std::string body(1000, 'x');
    std::vector<std::unique_ptr<Peer>> gone;
    for (std::size_t i = 0; i < kGone; ++i) {
      gone.push_back(std::make_unique<Peer>(port));
      ASSERT_TRUE(gone.back()->send(post("/queued", body)));
    }
    ASSERT_TRUE(testkit::eventually([&] { return listener.peer_bytes_held() == kGone * body.size(); }))
        << "every request read and queued: " << listener.peer_bytes_held();
    EXPECT_EQ(listener.connections(), workers + kGone);
    for (auto& peer : gone) leaving.first(*peer);
    settle();
    for (auto& peer : gone) peer->leave(true);
    if (leaving.freed_at_once) {
      EXPECT_TRUE(testkit::eventually([&] { return listener.connections() == static_cast<std::size_t>(workers); }))
          << listener.connections() << " connections with every worker still busy";
      EXPECT_EQ(listener.peer_bytes_held(), 0u);
    }

    gate.open();
    for (auto& peer : running) EXPECT_EQ(peer->read_reply().status, 200);
    // A connection is freed once its request is done with, run or not.
    EXPECT_TRUE(testkit::eventually([&] {
      return listener.connections() == static_cast<std::size_t>(workers) && listener.peer_bytes_held() == 0;
    })) << listener.connections() << " connections, " << listener.peer_bytes_held() << " bytes held";
    EXPECT_EQ(gate.entered(), workers) << "requests whose peers were gone ran";
    listener.stop();
    serving.join();
    EXPECT_EQ(listener.connections(), 0u);
  }
}

// The listener's calls to give memory back, in place of the process's give_back: the threads
// they came on. The first `skipped` calls answer that they did not run, as the process's gate
// answers within its interval.
class GiveBackCalls {
 public:
  explicit GiveBackCalls(std::size_t skipped = 0) : skipped_(skipped) {}
  GiveBack stand_in() {
    return [this] {
      std::lock_guard lock(mutex_);
      threads_.push_back(std::this_thread::get_id());
      return threads_.size() > skipped_;
    };
  }
  std::vector<std::thread::id> threads() {
    std::lock_guard lock(mutex_);
    return threads_;
  }
  // Serves every request on a worker, and notes the waiting thread, which asks.
  ServingTest on_workers() {
    return [this](const HttpRequest&) {
      std::lock_guard lock(mutex_);
      waiting_ = std::this_thread::get_id();
      return Serving::worker;
    };
  }
  std::thread::id waiting() {
    std::lock_guard lock(mutex_);
    return waiting_;
  }

 private:
  const std::size_t skipped_;
  std::mutex mutex_;
  std::vector<std::thread::id> threads_;
  std::thread::id waiting_;
};

// Memory goes back after a request by the bytes its peer sent: short bodies whose parsed form
// takes twice a large request's bytes (as a list of zeros takes 60 times its text) never ask
// for it, however many come; each large body asks, on the worker that served it, before its
// answer (the process's gate then decides whether it runs: memory_policy.hpp).
TEST(McpListenerThread, MemoryGoesBackAfterLargeBodiesNotAfterLargeParses) {
  GiveBackCalls calls;
  HttpListener listener(
      ServerLimits{},
      [](const HttpRequest& request) {
        const Room parsed = request.take_room(2 * memory::kLargeRequest);
        return HttpResponse{.status = parsed == Room::granted ? 400 : 503, .body = "refused after its parse"};
      },
      calls.on_workers(), calls.stand_in());
  const int port = std::get<int>(listener.bind("127.0.0.1", 0));
  std::thread serving([&] { listener.serve(); });
  Peer peer(port);
  const std::string short_body(18 << 10, '0');
  for (int i = 0; i < 64; ++i) {
    ASSERT_TRUE(peer.send(post("/x", short_body)));
    ASSERT_EQ(peer.read_reply().status, 400) << "request " << i;
  }
  EXPECT_THAT(calls.threads(), SizeIs(0)) << "after short bodies with large parses";
  const std::string large_body(memory::kLargeRequest, '0');
  constexpr int kLarge = 3;
  for (int i = 0; i < kLarge; ++i) {
    ASSERT_TRUE(peer.send(post("/x", large_body)));
    ASSERT_EQ(peer.read_reply().status, 400) << "large request " << i;
  }
  const std::vector<std::thread::id> threads = calls.threads();
  EXPECT_THAT(threads, SizeIs(kLarge)) << "one for each large body";
  EXPECT_THAT(threads, Each(Ne(calls.waiting()))) << "never on the waiting thread";
  listener.stop();
  serving.join();
}

// A give-back that did not run (the process's gate had one run within its interval) is asked
// again an interval on, on a worker, until one runs: what the last large body of a burst freed
// never waits for a request that may not come.
TEST(McpListenerThread, AGiveBackThatDidNotRunIsAskedAgainUntilOneRuns) {
  GiveBackCalls calls(2);
  HttpListener listener(
      ServerLimits{}, [](const HttpRequest&) { return HttpResponse{}; }, calls.on_workers(), calls.stand_in());
  const int port = std::get<int>(listener.bind("127.0.0.1", 0));
  std::thread serving([&] { listener.serve(); });
  Peer peer(port);
  ASSERT_TRUE(peer.send(post("/x", std::string(memory::kLargeRequest, '0'))));
  ASSERT_EQ(peer.read_reply().status, 200);
  EXPECT_TRUE(testkit::eventually([&] { return calls.threads().size() == 3; })) << calls.threads().size() << " calls";
  EXPECT_THAT(calls.threads(), Each(Ne(calls.waiting())));
  listener.stop();
  serving.join();
  EXPECT_THAT(calls.threads(), SizeIs(3)) << "none once one ran";
}

// When the open connections fall to half a high peak, memory goes back on a worker: a
// give-back may take a second, which the thread that waits on every peer never spends.
TEST(McpListenerThread, ConnectionsFallingGiveMemoryBackOffTheWaitingThread) {
  GiveBackCalls calls;
  HttpListener listener(
      ServerLimits{}, [](const HttpRequest&) { return HttpResponse{}; }, calls.on_workers(), calls.stand_in());
  const int port = std::get<int>(listener.bind("127.0.0.1", 0));
  std::thread serving([&] { listener.serve(); });
  // The peak is told as each closes: the first close tells one fewer than were open.
  const std::size_t many = memory::kManyConnections + 1;
  std::vector<std::unique_ptr<Peer>> peers;
  for (std::size_t i = 0; i < many; ++i) peers.push_back(std::make_unique<Peer>(port));
  ASSERT_TRUE(peers.front()->send(post("/x", "")));  // so that the waiting thread is known
  ASSERT_EQ(peers.front()->read_reply().status, 200);
  EXPECT_TRUE(testkit::eventually([&] { return listener.connections() == many; })) << listener.connections() << " connections";
  EXPECT_THAT(calls.threads(), SizeIs(0)) << "none while they rise";
  peers.clear();
  EXPECT_TRUE(testkit::eventually([&] { return !calls.threads().empty(); })) << "memory went back as they fell";
  EXPECT_THAT(calls.threads(), Each(Ne(calls.waiting())));
  listener.stop();
  serving.join();
}

}  // namespace
}  // namespace velmor::mcp
