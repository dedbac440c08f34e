#pragma once
// The library's three named loggers, on spdlog.
//
//   log::solver.info("Updated tier for '" + alias + "': community → validated");
//   log::product_twin.info(...);
//   log::mcp_server.warning(...);
//
// Messages are handed over already formatted and are written exactly as given: no format
// syntax is interpreted, so braces and percent signs pass through. Callers build the text with
// the same helpers that format the system's other messages (support/pytext for numbers and
// reprs), so a log line reads as the message is worded.
//
// Each logger is looked up by name in spdlog's registry at every call, never while the library
// loads. A host (or a test's log capture) that registers its own spdlog logger under one of
// these names before or after the first message receives the library's messages from then on.
// When none is registered at the first message, the library registers one that writes the bare
// message of warnings and above to standard error, like an unconfigured logging setup; a host
// changes that through spdlog (spdlog::get("velmor.solver")->set_level(...)) or by replacing it.
#include <string_view>

namespace velmor::log {

enum class Level { debug, info, warning };

class Logger {
 public:
  constexpr explicit Logger(std::string_view name) : name_(name) {}
  std::string_view name() const { return name_; }

  void debug(std::string_view message) const { write(Level::debug, message); }
  void info(std::string_view message) const { write(Level::info, message); }
  void warning(std::string_view message) const { write(Level::warning, message); }

 private:
  void write(Level level, std::string_view message) const;
  std::string_view name_;
};

inline constexpr Logger solver{"velmor.solver"};
inline constexpr Logger product_twin{"velmor.core.product_twin"};
inline constexpr Logger mcp_server{"velmor.mcp_server"};

}  // namespace velmor::log
