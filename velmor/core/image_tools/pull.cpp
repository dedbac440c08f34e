// The image pull: one attempt and at most one anonymous retry, read on a thread of its own,
// bounded by silence rather than by total time.
#include <sys/wait.h>

#include <algorithm>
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
// Docker has written its answer by the time it exits; what it leaves behind holding the output
// gets this long of silence before the answer is taken.
constexpr auto kExitDrain = std::chrono::seconds(1);
// Far beyond any line Docker writes; a longer one keeps its first kLineCap bytes (or the few
// fewer that end on a whole character), so the reader holds at most this much of a line
// whatever it is sent.
constexpr std::size_t kLineCap = std::size_t{64} << 10;

// A stream read in chunks, split into lines at any of `separators`: each byte is looked at once.
class Lines {
 public:
  explicit Lines(std::string_view separators) : separators_(separators) {}

  template <class Emit>
  void feed(std::string_view chunk, Emit&& emit) {
    for (;;) {
      const size_t sep = chunk.find_first_of(separators_);
      keep(chunk.substr(0, sep));
      if (sep == std::string_view::npos) return;
      emit(std::string_view(pending_));
      pending_.clear();
      cut_ = false;
      chunk.remove_prefix(sep + 1);
    }
  }
  // The piece after the last separator.
  const std::string& rest() const { return pending_; }

 private:
  void keep(std::string_view piece) {
    if (cut_) return;
    const size_t room = kLineCap - pending_.size();
    pending_.append(piece.substr(0, room));
    if (piece.size() <= room) return;
    cut_ = true;
    const auto continuation = [](char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; };
    if (!continuation(piece[room])) return;
    // The cut falls inside a character (begun in this piece or an earlier one): drop its head.
    for (int i = 0; i < 3 && !pending_.empty() && continuation(pending_.back()); ++i) pending_.pop_back();
    if (!pending_.empty() && static_cast<unsigned char>(pending_.back()) >= 0xC0) pending_.pop_back();
  }

  std::string_view separators_;
  std::string pending_;  // at most kLineCap bytes
  bool cut_ = false;     // the line in pending_ has been cut: the rest of it is dropped
};

// Whether the child has ended, without reaping it (its pid stays ours, so a kill of its group
// still reaches only what it left behind).
bool child_ended(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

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
  // then been killed and the reader released and joined. A child that has ended is not
  // waited for past kExitDrain of silence, whatever it left holding its output.
  bool monitor() {
    std::unique_lock lock(mutex_);
    while (!ended_) {
      ended_cv_.wait_for(lock, kMonitorTick, [&] { return ended_; });
      if (silent_for() > std::chrono::duration<double>(a_.timeout)) {
        lock.unlock();
        stop_after_stall();
        return true;
      }
      if (!ended_ && child_ended(child_.pid())) {
        lock.unlock();
        stop_after_exit();
        return false;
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

  // The last lines of Docker's output, as a failure detail: cut, then terminal-safe (a
  // registry's text may carry any escape sequence; only CSI is taken out of each line).
  std::string failure_detail() const {
    std::string joined;
    size_t from = tail_.size() > kDetailLines ? tail_.size() - kDetailLines : 0;
    for (size_t i = from; i < tail_.size(); ++i) joined += (i > from ? "\n" : "") + tail_[i];
    std::u32string cut = text::to_utf32(text::strip(joined));
    if (cut.size() > kDetailChars) cut = cut.substr(cut.size() - kDetailChars);
    return text::terminal_safe(text::to_utf8(cut));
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

  void stop_after_exit() {
    std::unique_lock lock(mutex_);
    const Clock::time_point give_up = Clock::now() + kReaderGrace;  // also when it is never silent
    while (!ended_cv_.wait_for(lock, kExitDrain, [&] { return ended_; }) && silent_for() < kExitDrain &&
           Clock::now() < give_up) {
    }
    // Its group: what it left behind (the child itself, not yet reaped, is unmoved). The output
    // then ends once the reader has taken what is already written, unless a process that left
    // the group still holds it: that one gets the reader released after the grace.
    child_.kill();
    ended_cv_.wait_for(lock, kReaderGrace, [&] { return ended_; });
    lock.unlock();
    child_.interrupt();
    reader_.join();
  }

  std::chrono::duration<double> silent_for() const {
    return std::chrono::duration<double>(static_cast<double>(now_ns() - last_output_.load()) / 1e9);
  }

  void heard() { last_output_.store(now_ns()); }

  // Terminal path: each chunk decoded by itself, lines split at every CR and every LF, an
  // unterminated last piece dropped at the end.
  void read_terminal() {
    Lines lines("\r\n");
    for (;;) {
      std::string chunk = child_.read_some(kReadBytes);
      if (chunk.empty()) return;
      heard();
      lines.feed(text::decode_utf8(chunk), [&](std::string_view line) { emit(line); });
    }
  }

  // Pipe path: lines up to each LF, the unterminated rest handled as a line at the end.
  void read_pipe() {
    Lines lines("\n");
    auto line_out = [&](std::string_view raw) {
      heard();
      std::string line = text::decode_utf8(raw);
      while (!line.empty() && line.back() == '\r') line.pop_back();
      emit(line);
    };
    for (;;) {
      std::string chunk = child_.read_some(kReadBytes);
      if (chunk.empty()) break;
      lines.feed(chunk, line_out);
    }
    if (!lines.rest().empty()) line_out(lines.rest());
  }

  void emit(std::string_view piece) {
    std::string line = text::strip(detail::strip_ansi(piece));
    if (line.empty()) return;
    if (a_.echo) {
      const std::string shown = text::terminal_safe(line);  // a line holds no line end
      std::fwrite(shown.data(), 1, shown.size(), stdout);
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
