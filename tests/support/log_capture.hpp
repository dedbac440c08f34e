#pragma once
// Records what the library's loggers write while it exists, at every level.
//
//   testkit::LogCapture logs;
//   ... code that logs ...
//   EXPECT_THAT(logs.records(), ElementsAre(testkit::LogRecord{
//       "velmor.solver", log::Level::debug, "Endpoint manifest fetch failed for ..."}));
//
// It stands in for the three named loggers in spdlog's registry and puts back whatever was
// registered before when it is destroyed.
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "velmor/support/log.hpp"

namespace spdlog {
class logger;
}

namespace velmor::testkit {

struct LogStore;

struct LogRecord {
  std::string logger;
  log::Level level;
  std::string message;
  bool operator==(const LogRecord&) const = default;
};
std::ostream& operator<<(std::ostream& os, const LogRecord& r);

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogRecord> records() const;
  std::vector<std::string> messages() const;  // the records' messages alone, in order
  void clear();

 private:
  std::shared_ptr<LogStore> store_;
  std::vector<std::shared_ptr<spdlog::logger>> replaced_;  // what was registered before, or null
};

}  // namespace velmor::testkit
