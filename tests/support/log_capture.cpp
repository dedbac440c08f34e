/*
 * Replaces the three library loggers in spdlog's registry with loggers at trace level that all
 * write to one sink. That sink appends each message, with its logger name and level, to a shared
 * store under the store's mutex. The destructor drops these loggers and registers the earlier ones
 * again, and readers copy the store under the same mutex.
 */
#include "support/log_capture.hpp"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <mutex>

namespace velmor::testkit {

struct LogStore {
  std::mutex mutex;
  std::vector<LogRecord> records;
};

namespace {

// replaced_ holds one entry per logger here, at the same index, which the destructor relies on
// when it restores them.
constexpr log::Logger kLoggers[] = {log::solver, log::product_twin, log::mcp_server};

log::Level from_spdlog(spdlog::level::level_enum level) {
  if (level <= spdlog::level::debug) return log::Level::debug;
  if (level == spdlog::level::info) return log::Level::info;
  // Every level above info, warn and error included, comes out as warning.
  return log::Level::warning;
}

class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit CaptureSink(std::shared_ptr<LogStore> store) : store_(std::move(store)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::lock_guard lock(store_->mutex);
    store_->records.push_back({std::string(msg.logger_name.data(), msg.logger_name.size()), from_spdlog(msg.level),
                               std::string(msg.payload.data(), msg.payload.size())});
  }
  void flush_() override {}

 private:
  std::shared_ptr<LogStore> store_;
};

}  // namespace

std::ostream& operator<<(std::ostream& os, const LogRecord& r) {
  static constexpr const char* names[] = {"debug", "info", "warning"};
  // The level's integer value picks the name, so these names must follow the Level enum's order.
  return os << r.logger << " [" << names[static_cast<int>(r.level)] << "] " << r.message;
}

LogCapture::LogCapture() : store_(std::make_shared<LogStore>()) {
  auto sink = std::make_shared<CaptureSink>(store_);
  for (const auto& l : kLoggers) {
    std::string name(l.name());
    // Null when nothing was registered under the name; the destructor then only drops the capture.
    replaced_.push_back(spdlog::get(name));
    spdlog::drop(name);
    auto capture = std::make_shared<spdlog::logger>(name, sink);
    capture->set_level(spdlog::level::trace);
    spdlog::register_logger(capture);
  }
}

LogCapture::~LogCapture() {
  for (std::size_t i = 0; i < replaced_.size(); ++i) {
    spdlog::drop(std::string(kLoggers[i].name()));
    if (replaced_[i]) spdlog::register_logger(replaced_[i]);
  }
}

std::vector<LogRecord> LogCapture::records() const {
  std::lock_guard lock(store_->mutex);
  return store_->records;
}

std::vector<std::string> LogCapture::messages() const {
  std::vector<std::string> out;
  for (auto& r : records()) out.push_back(r.message);
  return out;
}

void LogCapture::clear() {
  std::lock_guard lock(store_->mutex);
  store_->records.clear();
}

}  // namespace velmor::testkit
