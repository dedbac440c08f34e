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

// An integer id of any size is an id, answered with the digits it came with.
TEST(JsonRpcRead, AnIntegerIdOfAnySizeIsAnsweredAsItCame) {
  for (const std::string id : {"123456789012345678901234567890", "-98765432109876543210", "18446744073709551616", "7"}) {
    SCOPED_TRACE(id);
    const Body body = read(R"({"jsonrpc": "2.0", "id": )" + id + R"(, "method": "ping"})");
    const Message* m = std::get_if<Message>(&body);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->kind, Message::Kind::request);
    EXPECT_EQ(result_text(m->id, Mapping{}), R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{}})");
    const Body refused = read(R"({"jsonrpc": "1.0", "id": )" + id + R"(, "method": "ping"})");
    const Error* e = std::get_if<Error>(&refused);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(error_text(*e), R"({"jsonrpc":"2.0","id":)" + id +
                                  R"(,"error":{"code":-32600,"message":"Invalid Request: jsonrpc must be \"2.0\""}})");
  }
}

}  // namespace
}  // namespace velmor::mcp::jsonrpc
