// Reading JSON-RPC bodies: a batch is refused whole past its bound, so its entries are never built.
#include <gtest/gtest.h>

#include "velmor/mcp/jsonrpc.hpp"

namespace velmor::mcp::jsonrpc {
namespace {

TEST(JsonRpcRead, ABatchPastItsBoundKeepsItsLengthAndReadsNoMessage) {
  const std::string ping = R"({"jsonrpc": "2.0", "id": 1, "method": "ping"})";
  const std::string three = "[" + ping + ", " + ping + ", 0]";
  struct Case {
    std::size_t bound, items;
  } cases[] = {{2, 0}, {3, 3}, {64, 3}};
  for (const Case& c : cases) {
    const Body body = read(three, {}, c.bound);
    const Batch* batch = std::get_if<Batch>(&body);
    ASSERT_NE(batch, nullptr) << c.bound;
    EXPECT_EQ(batch->length, 3u) << c.bound;
    EXPECT_EQ(batch->items.size(), c.items) << c.bound;
  }
}

}  // namespace
}  // namespace velmor::mcp::jsonrpc
