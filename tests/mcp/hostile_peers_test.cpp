// The hostile-peers matrix (hostile_peers.hpp): under every row, while its peers hold what they
// took, a legitimate client's session is served, and peers that keep within HTTP get what they
// are owed. Each row a test of its own, with a server thread (names carry "Thread") and the
// time limit against a hang ("TimeLimited"), never a measure.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "mcp/hostile_peers_rows.hpp"

namespace velmor::mcp::hostile {

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

namespace {

class McpHostilePeersThread : public ::testing::TestWithParam<Row> {};

TEST_P(McpHostilePeersThread, LegitimateClientIsServedTimeLimited) {
  const Row& row = GetParam();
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
