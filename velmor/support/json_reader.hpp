#pragma once
// Reading JSON text from outside within a memory allowance: what Value::parse_json(text,
// allowance) is given and how it refuses.
//
//   JsonAllowance allowance = [&](size_t bytes) { return budget.take(bytes); };
//   try { Value v = Value::parse_json(body, allowance); ... }
//   catch (const JsonBoundError&) { /* refused: nothing more was built */ }
//
// What the reader costs in time and what it refuses besides is said at Value::parse_json
// (support/value.hpp), which every reader of JSON from outside goes through.
#include <cstddef>
#include <functional>

#include "velmor/support/errors.hpp"
#include "velmor/support/value.hpp"

namespace velmor {

// A bound on the memory Value::parse_json may build a record in, for readers of text from many
// peers at once (a server's request bodies) that must hold what they build within a budget.
// Called with `bytes` more each time the record grows past what was granted so far: what the
// growth needs, or a quarter of what was granted before when that is more (at least 256 bytes,
// at most kJsonAllowanceMaxAsk), so that a large record asks rarely and a small one little
// beyond its need. True grants them; false refuses and the reading stops at once
// (JsonBoundError), so the rest of the record is never built. What was granted stays the
// caller's to give back once the record is gone.
//
// The bytes estimate, on the high side, what the record and the reader hold at their peak: each
// value's place in its list twice over (the blocks it gathers in and the list it moves into),
// a mapping's entries at every size their storage takes as it doubles (together more than its
// old and new storage at once) with the mapping's hash index, the reader's frame for each level
// of nesting, texts beyond the short-string size with their allocation (as are the digits of an
// integer beyond the signed 64-bit range), and the lexer's buffers for the text's longest token,
// up to five times its size (counted before reading begins, since the lexer fills them before
// it hands the token on). A 4 MiB list of zeros counts about 240 MB, a 4 MiB text about 24 MiB,
// 999 levels of nesting about 1 MB. A malformed token is quoted in the error only to its first
// 40 bytes, so a refusal holds no copy of it.
// A class rather than an alias of its std::function, so that value.hpp declares it alone.
class JsonAllowance : public std::function<bool(size_t bytes)> {
 public:
  using std::function<bool(size_t bytes)>::function;
};
inline constexpr size_t kJsonAllowanceMaxAsk = size_t{64} << 10;

// Value::parse_json's answer to a JsonAllowance that refused.
class JsonBoundError : public ValueError {
 public:
  using ValueError::ValueError;
};

}  // namespace velmor
