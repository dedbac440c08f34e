#pragma once
// The one exception of the USD layer: a file that does not read, a name or value that a layer
// refuses, a save that fails. Callers that pass OpenUSD errors on unchanged pass this on.
//
//   try { auto layer = usd::Layer::FindOrOpen(path); } catch (const usd::Error& e) { ... }
#include "velmor/support/errors.hpp"

namespace velmor::usd {

class Error : public velmor::Error {
 public:
  using velmor::Error::Error;
};

}  // namespace velmor::usd
