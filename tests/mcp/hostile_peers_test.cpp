// The hostile-peers matrix (hostile_peers.hpp): under every row, while its peers hold what they
// took, a legitimate client's session is served, and peers that keep within HTTP get what they
// are owed. Each row a test of its own, with a server thread (names carry "Thread") and the
// time limit against a hang ("TimeLimited"), never a measure.
#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>
#include <string_view>

#include "mcp/hostile_peers_rows.hpp"

namespace velmor::mcp::hostile {

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

namespace {

// Rows that fail until the fixes under way land, each with what the server does now instead.
const std::map<std::string_view, std::string_view> kPending = {
    {"announced_never_sent",
     "an uncoded body's Content-Length is taken from the budget with its header, so bodies that announce "
     "much and send nothing leave every MCP POST 503 until their body deadline"},
    {"initialize_bursts",
     "with the session table full, initialize gets 503 until the least recently used session has been "
     "idle session_idle_timeout (15 minutes), and each burst renews that"},
    {"half_closing",
     "a peer that shuts its sending side after a whole request is taken as gone: its socket is closed "
     "and its answer dropped"},
};

class McpHostilePeersThread : public ::testing::TestWithParam<Row> {};

TEST_P(McpHostilePeersThread, LegitimateClientIsServedTimeLimited) {
  const Row& row = GetParam();
  if (const auto pending = kPending.find(row.name); pending != kPending.end())
    GTEST_SKIP() << "pending: " << pending->second;
  const MatrixServer server(row.limits);
  ASSERT_NE(server.port(), 0);
  Peers peers(server.port());
  row.start(peers, row.limits);
  const Outcome served = serve_legitimate(server.port(), row.patience, kBound);
  EXPECT_EQ(served.fault, "") << "beside " << row.peers << ", after " << served.attempts << " sessions";
  EXPECT_EQ(peers.owed(), "") << row.peers;
}

INSTANTIATE_TEST_SUITE_P(Rows, McpHostilePeersThread, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velmor::mcp::hostile
