/*
 * Checks that the library loggers record messages verbatim with their logger name and level, that
 * an unregistered logger prints only warnings to standard error, and that a capture hands a logger
 * registered by the host back when it ends.
 */
#include "velmor/support/log.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <sstream>

#include "support/log_capture.hpp"

using namespace velmor;
using testkit::LogRecord;
using ::testing::ElementsAre;

namespace {

TEST(Log, MessagesAreRecordedExactlyWithTheirLoggerAndLevel) {
  testkit::LogCapture logs;
  // Braces and printf markers must come out untouched, so messages are not treated as format
  // strings.
  log::solver.debug("Endpoint manifest fetch failed for http://x: {} %s %d");
  log::solver.info("Updated tier for 'aero': community → validated");
  log::product_twin.info("");
  log::mcp_server.warning("line one\nline two");
  EXPECT_THAT(logs.records(),
              ElementsAre(LogRecord{"velmor.solver", log::Level::debug, "Endpoint manifest fetch failed for http://x: {} %s %d"},
                          LogRecord{"velmor.solver", log::Level::info, "Updated tier for 'aero': community → validated"},
                          LogRecord{"velmor.core.product_twin", log::Level::info, ""},
                          LogRecord{"velmor.mcp_server", log::Level::warning, "line one\nline two"}));
  logs.clear();
  EXPECT_TRUE(logs.records().empty());
}

TEST(Log, AnUnconfiguredLoggerWritesBareWarningsToStandardError) {
  // Dropped without a replacement, so the logger falls back to its own output: only the warning
  // text and a newline.
  spdlog::drop("velmor.solver");
  ::testing::internal::CaptureStderr();
  log::solver.debug("quiet");
  log::solver.info("quiet too");
  log::solver.warning("Registry file is unreadable: 50%");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Registry file is unreadable: 50%\n");
}

TEST(Log, AHostLoggerReceivesTheMessagesAndACaptureGivesItBack) {
  std::ostringstream out;
  spdlog::drop("velmor.mcp_server");
  auto host = std::make_shared<spdlog::logger>("velmor.mcp_server", std::make_shared<spdlog::sinks::ostream_sink_mt>(out));
  // Name, level and text only, so the expected output below is exact.
  host->set_pattern("%n|%l|%v");
  host->set_level(spdlog::level::debug);
  spdlog::register_logger(host);

  log::mcp_server.debug("before");
  {
    testkit::LogCapture logs;
    log::mcp_server.warning("during");
    // The capture took this message, so the host's stream never sees "during".
    EXPECT_THAT(logs.messages(), ElementsAre("during"));
  }
  log::mcp_server.info("after");
  EXPECT_EQ(out.str(), "velmor.mcp_server|debug|before\nvelmor.mcp_server|info|after\n");
  spdlog::drop("velmor.mcp_server");
}

}  // namespace
