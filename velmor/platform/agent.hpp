#pragma once
// The agent's context: what the agent hands its tools about the product it works on.
//
//   auto ctx = std::make_shared<platform::AgentContext>();
//   ctx->platform = product;           // the product object the tools drive
//   ctx->vname = "Sedan 2026";
//   // hand ctx to the agent's tools: they read it at each call
//
// The tools keep the context itself, so what the agent changes later (a new product, a new
// last result) is seen at the next tool call. The context is not synchronised: the agent and
// its tools use it from one thread at a time.
#include <memory>
#include <optional>
#include <string>

#include "velmor/support/value.hpp"

namespace velmor::product_model {
class ProductModel;  // the product object (identity, targets, solver choice, simulate, gates)
}

namespace velmor::platform {

struct AgentContext {
  std::shared_ptr<product_model::ProductModel>
      platform;                             // the product object; null before one is loaded
  std::optional<Mapping> last_aero_result;  // the latest aerodynamic run's result record
  std::string vname;                        // the product's display name
};

}  // namespace velmor::platform
