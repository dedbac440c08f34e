// The image pull: one attempt and at most one anonymous retry, read on a thread of its own,
// bounded by silence rather than by total time.
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "velmor/core/image_tools.hpp"
#include "velmor/core/image_tools/docker_client.hpp"
#include "velmor/core/image_tools/internal.hpp"
#include "velmor/core/image_tools/pull_progress.hpp"
#include "velmor/support/text.hpp"

namespace velmor::image_tools {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::array<std::string_view, 3> kCredentialErrorMarkers = {"error getting credentials", "credential helper",
                                                                     "credentials"};
constexpr std::size_t kTailLines = 40;
constexpr std::size_t kDetailLines = 5;
constexpr std::size_t kDetailChars = 300;
constexpr std::size_t kReadBytes = 4096;
constexpr auto kMonitorTick = std::chrono::seconds(1);
constexpr auto kReaderGrace = std::chrono::seconds(5);

std::int64_t now_ns() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

// The state of one attempt. Everything but `last_output` and the end flag belongs to the reader
// while it runs; the caller's thread reads it only after joining the reader.
class Attempt {
 public:
  Attempt(const detail::PullAttempt& a, process::Stream& child)
      : a_(a), child_(child), progress_(a.plan), last_output_(now_ns()) {}

  void start_reader() {
    reader_ = std::thread([this] {
      try {
        if (a_.channel == process::Channel::pseudo_terminal)
          read_terminal();
        else
          read_pipe();
      } catch (...) {
        failure_ = std::current_exception();
      }
      std::lock_guard lock(mutex_);
      ended_ = true;
      ended_cv_.notify_all();
    });
  }

  // Watches the silence while the reader runs. True when the bound was passed: the child has
  // then been killed and the reader released and joined.
  bool monitor() {
    std::unique_lock lock(mutex_);
    while (!ended_) {
      ended_cv_.wait_for(lock, kMonitorTick, [&] { return ended_; });
      double silent = static_cast<double>(now_ns() - last_output_.load()) / 1e9;
      if (silent > static_cast<double>(a_.timeout.count())) {
        lock.unlock();
        stop_after_stall();
        return true;
      }
    }
    lock.unlock();
    reader_.join();
    return false;
  }

  void abandon() {  // the caller's thread is leaving with an error: take the reader down first
    child_.kill();
    child_.interrupt();
    if (reader_.joinable()) reader_.join();
  }

  std::exception_ptr failure() const { return failure_; }

  // The last lines of Docker's output, as a failure detail.
  std::string failure_detail() const {
    std::string joined;
    size_t from = tail_.size() > kDetailLines ? tail_.size() - kDetailLines : 0;
    for (size_t i = from; i < tail_.size(); ++i) joined += (i > from ? "\n" : "") + tail_[i];
    std::u32string cut = text::to_utf32(text::strip(joined));
    if (cut.size() > kDetailChars) cut = cut.substr(cut.size() - kDetailChars);
    return text::to_utf8(cut);
  }

 private:
  void stop_after_stall() {
    child_.kill();
    std::unique_lock lock(mutex_);
    ended_cv_.wait_for(lock, kReaderGrace, [&] { return ended_; });
    lock.unlock();
    // A process that left Docker's group may still hold the output open: release the reader
    // rather than leave it behind.
    child_.interrupt();
    reader_.join();
  }

  void heard() { last_output_.store(now_ns()); }

  // Terminal path: each chunk decoded by itself, lines split at every CR and every LF, an
  // unterminated last piece dropped at the end.
  void read_terminal() {
    std::string buffer;
    for (;;) {
      std::string chunk = child_.read_some(kReadBytes);
      if (chunk.empty()) return;
      heard();
      buffer += text::decode_utf8(chunk);
      size_t start = 0, sep;
      while ((sep = buffer.find_first_of("\r\n", start)) != std::string::npos) {
        emit(std::string_view(buffer).substr(start, sep - start));
        start = sep + 1;
      }
      buffer.erase(0, start);
    }
  }

  // Pipe path: lines up to each LF, the unterminated rest handled as a line at the end.
  void read_pipe() {
    std::string pending;
    auto line_out = [&](std::string_view raw) {
      heard();
      std::string line = text::decode_utf8(raw);
      while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
      emit(line);
    };
    for (;;) {
      std::string chunk = child_.read_some(kReadBytes);
      if (chunk.empty()) break;
      pending += chunk;
      size_t start = 0, lf;
      while ((lf = pending.find('\n', start)) != std::string::npos) {
        line_out(std::string_view(pending).substr(start, lf + 1 - start));
        start = lf + 1;
      }
      pending.erase(0, start);
    }
    if (!pending.empty()) line_out(pending);
  }

  void emit(std::string_view piece) {
    std::string line = text::strip(detail::strip_ansi(piece));
    if (line.empty()) return;
    if (a_.echo) {
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fputc('\n', stdout);
      std::fflush(stdout);
    }
    tail_.push_back(line);
    if (tail_.size() > kTailLines) tail_.pop_front();
    if (!a_.on_layers && !a_.on_progress) return;
    auto pct = progress_.feed(line);
    if (a_.on_layers) {
      auto [done, total] = progress_.layers();
      a_.on_layers(done, total);
    }
    if (a_.on_progress && pct) a_.on_progress(*pct);
  }

  const detail::PullAttempt& a_;
  process::Stream& child_;
  detail::LayerProgress progress_;
  std::deque<std::string> tail_;
  std::atomic<std::int64_t> last_output_;
  std::thread reader_;
  std::exception_ptr failure_;
  std::mutex mutex_;
  std::condition_variable ended_cv_;
  bool ended_ = false;
};

}  // namespace

namespace detail {

std::string strip_ansi(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      size_t j = i + 2;
      while (j < text.size() && ((text[j] >= '0' && text[j] <= '9') || text[j] == ';' || text[j] == '?')) ++j;
      if (j < text.size() && ((text[j] >= 'A' && text[j] <= 'Z') || (text[j] >= 'a' && text[j] <= 'z'))) {
        i = j + 1;
        continue;
      }
    }
    out += text[i++];
  }
  return out;
}

PullResult pull_once(const std::vector<std::string>& argv, const PullAttempt& attempt) {
  auto child = process::Stream::start(argv, attempt.channel, attempt.env);
  if (!child) return {false, "Docker not found"};
  Attempt run(attempt, *child);
  run.start_reader();
  bool stalled;
  try {
    stalled = run.monitor();
  } catch (...) {
    run.abandon();
    throw;
  }
  if (stalled) return {false, "pull stalled (no output for " + std::to_string(attempt.timeout.count()) + "s)"};
  if (auto failure = run.failure()) std::rethrow_exception(failure);  // ~Stream kills and reaps
  int status = child->wait();
  if (status == 0) return {true, ""};
  std::string detail = run.failure_detail();
  if (auto hint = credential_helper_hint(detail)) detail = *hint + "\n" + detail;
  return {false, detail};
}

}  // namespace detail

std::optional<std::string> credential_helper_hint(std::string_view docker_output) {
  if (!detail::contains_any(text::lower(docker_output), kCredentialErrorMarkers)) return std::nullopt;
  return "Docker's credential helper failed, so the pull never ran. This is not an image problem.\n"
         "   Try: docker logout <registry>, or clear ~/.docker/config.json and restart Docker Desktop.";
}

PullResult pull_image(const std::string& image, const PullOptions& options) {
  if (!docker_client::valid_reference(image)) return {false, docker_client::invalid_reference_detail(image)};
  auto decision = resolve_pull(image);
  if (decision.refusal && !decision.refusal->empty()) return {false, *decision.refusal};
  std::vector<std::string> argv{"docker", "pull"};
  argv.insert(argv.end(), decision.extra_args.begin(), decision.extra_args.end());
  argv.push_back(image);
  detail::PullAttempt attempt{options.timeout, options.on_progress, options.on_layers, image_layer_plan(image),
                              options.echo};
  PullResult first = detail::pull_once(argv, attempt);
  if (first.ok) return first;
  if (!detail::contains_any(text::lower(first.detail), detail::kRejectedCredentialMarkers)) return first;
  auto dir = detail::anonymous_docker_config();
  if (!dir || dir->empty()) return first;
  attempt.env = detail::anonymous_environment(*dir);
  PullResult second = detail::pull_once(argv, attempt);
  return second.ok ? second : first;
}

}  // namespace velmor::image_tools
