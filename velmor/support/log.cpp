/*
 * Maps the library's three levels onto spdlog's and writes each message through the logger that
 * spdlog's registry holds under the logger's name at that moment. When the name is not registered
 * yet, it registers a logger that writes to standard error at warn level with the bare "%v"
 * pattern.
 */
#include "velmor/support/log.hpp"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <mutex>
#include <string>

namespace velmor::log {
namespace {

// Level::warning, and any value outside the enum, falls through to spdlog's warn.
spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::debug:
      return spdlog::level::debug;
    case Level::info:
      return spdlog::level::info;
    case Level::warning:
      break;
  }
  return spdlog::level::warn;
}

std::shared_ptr<spdlog::logger> get_or_register(const std::string& name) {
  if (auto found = spdlog::get(name)) return found;
  // Two threads may log for the first time at once; only one may register the name.
  static std::mutex registering;
  std::lock_guard lock(registering);
  // Looked up again under the mutex, as another thread may have registered the name between the
  // first lookup and taking the lock.
  if (auto found = spdlog::get(name)) return found;
  auto logger = std::make_shared<spdlog::logger>(name, std::make_shared<spdlog::sinks::stderr_sink_mt>());
  logger->set_pattern("%v");
  logger->set_level(spdlog::level::warn);
  spdlog::register_logger(logger);
  return logger;
}

}  // namespace

void Logger::write(Level level, std::string_view message) const {
  // A std::string is built from name_ for every call because the registry is looked up by
  // std::string.
  get_or_register(std::string(name_))->log(to_spdlog(level), spdlog::string_view_t(message.data(), message.size()));
}

}  // namespace velmor::log
