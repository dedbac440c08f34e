#pragma once
// The request body of the MCP server's connection layer as Beast's parser sees it (internal to
// velmor/mcp): a Beast body type whose reader hands each piece the parser frees from its framing
// (Content-Length or chunked) to the request's RequestBody (http_body.hpp), which caps and counts
// it in the ledger of what peers hold. Only the waiting thread of http_listener parses, so a
// reader runs there, one request at a time; it costs what RequestBody::put() costs (a copy of
// the bytes, and the storage's growth), nothing more.
//
// The RequestBody is made by the listener once the header is read (its announced length), and
// set in the body's value before any body byte reaches the parser; a request without body has
// none. A fault comes back to the parser as an error_code of body_fault_category(), which ends
// the read; the listener maps it to its answer.
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional/optional.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "velmor/mcp/http_body.hpp"

namespace velmor::mcp {

// The category of a BodyFault carried as an error_code: its value is the fault.
class BodyFaultCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "velmor.mcp.body"; }
  std::string message(int) const override { return "request body refused"; }
};

inline const BodyFaultCategory& body_fault_category() {
  static const BodyFaultCategory category;
  return category;
}

// No error for BodyFault::none.
inline boost::system::error_code to_error(BodyFault fault) {
  return fault == BodyFault::none ? boost::system::error_code()
                                  : boost::system::error_code(static_cast<int>(fault), body_fault_category());
}

// A Beast body that keeps, caps and counts the bytes as the parser hands them over.
struct CountedBody {
  struct value_type {
    std::unique_ptr<RequestBody> body;  // made once the header is read, for a request with a body
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(boost::beast::http::header<isRequest, Fields>&, value_type& value) : value_(value) {}

    // The body was made, and told the announced length, with the header.
    void init(const boost::optional<std::uint64_t>&, boost::system::error_code& ec) { ec = {}; }
    template <class Buffers>
    std::size_t put(const Buffers& buffers, boost::system::error_code& ec) {
      std::size_t used = 0;
      for (const auto b : boost::beast::buffers_range_ref(buffers)) {
        ec = to_error(value_.body->put({static_cast<const char*>(b.data()), b.size()}));
        if (ec) return used;
        used += b.size();
      }
      return used;
    }
    void finish(boost::system::error_code& ec) { ec = {}; }

   private:
    value_type& value_;
  };
};

}  // namespace velmor::mcp
