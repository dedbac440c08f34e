#include "velmor/mcp/http_listener.hpp"

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "velmor/mcp/admission.hpp"
#include "velmor/mcp/connection.hpp"
#include "velmor/mcp/peer_ledger.hpp"
#include "velmor/support/log.hpp"

namespace velmor::mcp {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

}  // namespace

// The connections' host: the accept loop and the workers' queue.
struct HttpListener::Impl final : ConnectionHost {
  Impl(ServerLimits l, RequestHandler h, ServingTest st, GiveBack gb)
      : ConnectionHost(l, std::move(h), std::move(st), std::move(gb)),
        worker_threads(std::max(8u, std::thread::hardware_concurrency())),
        workers(worker_threads) {}

  // Serves a peer Admission accepted, or refuses it, as admit_as() says.
  void admit(tcp::socket socket);
  void close_all();
  // The workers' queue. Tasks go in, and are withdrawn, on the waiting thread; a worker takes
  // the first. At most one loop per worker thread takes tasks (run_tasks), each holding `io` at
  // work until the queue is empty, so that every task's answer finds the waiting thread running.
  // A loop is posted only for a task that no loop free of a handler would take: so a connection
  // whose requests come one after another (pipelined) is served by the loop that served the one
  // before, with no other thread woken for nothing.
  void enqueue(Task task) override;
  void withdraw(Connection& connection) override;
  void give_back_on_a_worker() override;
  void give_back_now() override;
  // Sets the timer of the give-back due: it runs after an interval with no give-back asked.
  void give_back_later();
  void handler_done() override;
  void run_tasks();
  // Runs the event loop until stopped and every connection and handler is done.
  void wait_on_sockets();

  // Declared after what connections touch as they are destroyed (ConnectionHost's), so they go
  // first: the workers' queue and the workers may still hold connections.
  // The waiting thread's alone.
  std::size_t max_connections = 0;  // settled when serving starts
  // The workers' queue, the waiting thread's and the workers', under the mutex.
  std::mutex tasks_mutex;
  TaskQueue tasks;          // in the order they came
  unsigned task_loops = 0;     // run_tasks loops posted and not yet ended
  unsigned serving_loops = 0;  // of those, the ones in a task's handler
  const unsigned worker_threads;
  Admission admission{io, stopping, busy, asio::buffer(scratch), [this](tcp::socket peer) { admit(std::move(peer)); }};
  // The waiting thread's: when a give-back that did not run is asked again.
  asio::steady_timer give_back_again{io};
  bool give_back_due = false;    // the timer is set
  bool asked_meanwhile = false;  // a give-back did not run since it was set
  asio::thread_pool workers;
};

void HttpListener::Impl::enqueue(Task task) {
  Connection& connection = *task.connection;
  bool another_loop = false;
  {
    std::lock_guard lock(tasks_mutex);
    connection.queued_at = tasks.insert(tasks.end(), std::move(task));
    // Each loop free of a handler takes a waiting task before it ends.
    another_loop = task_loops - serving_loops < tasks.size() && task_loops < worker_threads;
    task_loops += another_loop ? 1 : 0;
  }
  if (another_loop) asio::post(workers, [this, work = asio::make_work_guard(io)] { run_tasks(); });
}

void HttpListener::Impl::withdraw(Connection& connection) {
  std::optional<Task> dropped;  // freed once the lock is let go
  std::lock_guard lock(tasks_mutex);
  if (!connection.queued_at) return;
  dropped.emplace(std::move(**connection.queued_at));
  tasks.erase(*connection.queued_at);
  connection.queued_at.reset();
}

void HttpListener::Impl::give_back_on_a_worker() {
  if (!stopping) asio::post(workers, [this] { give_back_now(); });
}

void HttpListener::Impl::give_back_now() {
  if (give_back()) return;
  // What this request freed waits for the next give-back, so that a burst's last large request
  // does not leave it there for good. Asks that keep coming get their turn from the gate.
  asio::post(io, [this] {
    if (stopping) return;
    if (give_back_due) {
      asked_meanwhile = true;
      return;
    }
    give_back_due = true;
    give_back_later();
  });
}

void HttpListener::Impl::give_back_later() {
  give_back_again.expires_after(memory::kGiveBackInterval);
  give_back_again.async_wait([this](boost::system::error_code ec) {
    if (ec) {
      give_back_due = false;
      return;
    }
    // Asked again meanwhile: a give-back in the middle of a stream of large requests would
    // only take what the next one faults in again, so the one due waits for a quiet interval.
    if (std::exchange(asked_meanwhile, false)) return give_back_later();
    give_back_due = false;
    give_back_on_a_worker();
  });
}

void HttpListener::Impl::handler_done() {
  std::lock_guard lock(tasks_mutex);
  --serving_loops;
}

void HttpListener::Impl::run_tasks() {
  for (;;) {
    std::optional<Task> task;
    {
      std::lock_guard lock(tasks_mutex);
      if (tasks.empty()) {
        --task_loops;
        return;
      }
      task.emplace(std::move(tasks.front()));
      tasks.pop_front();
      task->connection->queued_at.reset();
      ++serving_loops;
    }
    Connection::serve(std::move(*task));
  }
}

void HttpListener::Impl::admit(tcp::socket socket) {
  switch (admit_as(ledger.slots(ConnectionSlot::Kind::serving), ledger.slots(ConnectionSlot::Kind::refusing),
                   max_connections)) {
    case Admit::serve:
      return std::make_shared<Connection>(*this, std::move(socket), ConnectionSlot::Kind::serving)->start();
    case Admit::refuse:
      return std::make_shared<Connection>(*this, std::move(socket), ConnectionSlot::Kind::refusing)->start();
    case Admit::refuse_at_once: break;
  }
  admission.refuse_at_once(std::move(socket));
}

void HttpListener::Impl::close_all() {
  admission.close();
  give_back_again.cancel();
  for (Connection* c : open) c->close();
}

HttpListener::HttpListener(ServerLimits limits, RequestHandler handler, ServingTest serving, GiveBack give_back)
    : impl_(std::make_unique<Impl>(limits, std::move(handler), std::move(serving), std::move(give_back))) {}

HttpListener::~HttpListener() { impl_->workers.join(); }

std::variant<int, std::string> HttpListener::bind(const std::string& host, int port) {
  return impl_->admission.bind(host, port);
}

void HttpListener::serve() {
  impl_->max_connections = connection_limit(impl_->limits.max_connections);
  impl_->admission.start();
  // Waiting on a thread of the server's own keeps it off its caller's heap, where a give-back's
  // walk may hold it (support/memory_policy.hpp). Short of a thread, the caller waits itself.
  // That thread ends after the workers: glibc hands a new thread the arena of the thread that
  // ended last, so the next server's waiting thread, which allocates before any worker has a
  // task, gets this one's arena, already grown to the bodies it read, rather than a worker's.
  const auto wait_then_join = [impl = impl_.get()] {
    impl->wait_on_sockets();
    impl->workers.join();
  };
  std::optional<std::thread> waiting;
  try {
    waiting.emplace(wait_then_join);
  } catch (const std::system_error&) {
    wait_then_join();
  }
  if (waiting) waiting->join();
}

void HttpListener::Impl::wait_on_sockets() {
  // Until stopped and every connection and handler is done. A step that throws ends there and is
  // logged: a connection's, and that connection with it as the step's handler lets go of it,
  // while the others are served on; or accepting's, which is taken up again after the accept
  // pause, so that the server never goes on without accepting and a throw that repeats (memory
  // that stays short) does not spin.
  for (bool done = false; !done;) {
    try {
      if (!stopping && !admission.accepting()) admission.pause();
      io.run();
      done = true;
    } catch (const std::exception& e) {
      log::mcp_server.warning(std::string("MCP server: a step of its event loop failed: ") + e.what());
    } catch (...) {
      log::mcp_server.warning("MCP server: a step of its event loop failed with no message");
    }
  }
}

void HttpListener::stop() {
  impl_->stopping = true;
  asio::post(impl_->io, [impl = impl_.get()] { impl->close_all(); });
}

std::size_t HttpListener::peer_bytes_held() const { return impl_->ledger.bytes(); }

std::size_t HttpListener::connections() const { return impl_->ledger.connections(); }

}  // namespace velmor::mcp
