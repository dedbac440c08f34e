#pragma once
// The product object of the agent's context, as every tool that drives it needs it.
#include "velmor/core/product_model.hpp"
#include "velmor/platform/agent.hpp"

namespace velmor::aero {

// RuntimeError when the context holds no product object.
product_model::ProductModel& product_of(const platform::AgentContext& ctx);

}  // namespace velmor::aero
