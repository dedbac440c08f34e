#pragma once
// YAML in and out, on libyaml, typed and written as the widespread safe loader and dumper of
// the dynamic-language tools type and write it (YAML 1.1), so that files written by either side
// read the same on both.
//
//   Value doc = yaml::load(text);                     // yaml::ParseError on malformed input
//   yaml::Loaded c = yaml::load_with_source(text);    // c.source.get("version") -> "1.10"
//   std::string out = yaml::dump(doc, {.sort_keys = true});
//
// Reading. Plain scalars are typed by these patterns, everything else is text:
//   null       ~, null, Null, NULL, and an empty value
//   booleans   yes/no, true/false, on/off, each in lower, Capitalised or UPPER case
//   integers   decimal, 0x hex, 0-prefixed octal, 0b binary, "_" anywhere after the first
//              digit, base 60 (1:30 is 90); any size, kept exactly
//   floats     digits "." digits with an optional signed exponent (1.0e+5; but 1e5 is text),
//              base 60 with a fraction, .inf, -.inf, .nan
//   timestamps 2024-01-01, 2024-01-01 10:00:00[.frac][Z|+hh[:mm]] as Value::timestamp with the
//              text as written; an impossible date (2024-02-30) is a ParseError
// Quoted scalars are always text. Explicit tags !!str !!int !!float !!bool !!null !!timestamp
// !!seq !!map !!omap !!pairs convert; !!omap and !!pairs give a list of [key, value] lists.
// Any other tag (local tags, !!binary, !!set) is a ParseError. `<<` merges a mapping or a list
// of mappings (earlier ones win, the mapping's own keys win over all). Mapping keys may be
// numbers, booleans, null or timestamps and stay so; keys that compare equal (1, 1.0, true)
// are one key; a repeated key keeps its first position and its last value. A key that is a
// list or mapping is a ParseError.
//
// Refused with ParseError: malformed YAML, a tab anywhere but inside quoted text, block text or
// a comment (libyaml would take it as a blank), a stream of more than one document, a text beyond
// kMaxDocumentBytes, nesting deeper than kMaxDepth (counted through aliases), recursive
// aliases, and aliases (merge keys included) that would repeat more than kMaxAliasNodes nodes
// or more source text than alias_byte_budget allows. Each alias costs the source bytes of the
// node it repeats, including what the aliases inside that node repeat, so a "billion laughs"
// document or a large list repeated many times is refused before anything is built. The
// message names the line (of the alias, for the budget).
//
// Writing: block style, two-space indent, a list under a key at the key's indentation
// ("key:\n- a"), empty lists and mappings as [] and {}, text that would read back as another
// kind quoted ('yes', '1.0', '', 'null', '2024-01-01'), Unicode written as is (or escaped; a text
// holding NEL is double-quoted with "\N", where the reference dumper would lose it), long text
// folded at 80 columns, floats as 1.5, 1.0e+16, .inf, -.inf, .nan. A top-level scalar is
// followed by the document end marker "...". Keys sorted (numbers by value, texts by code point)
// or kept in insertion order; a mapping whose keys cannot be ordered keeps its order. Reading a
// dump gives back an equal Value.
#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

#include "velmor/support/errors.hpp"
#include "velmor/support/value.hpp"

namespace velmor::yaml {

// Malformed YAML, or a document beyond the loader's limits. The message names the line.
class ParseError : public ValueError {
 public:
  using ValueError::ValueError;
};

// Loading takes about 25 times the document's size in memory while it runs.
inline constexpr size_t kMaxDocumentBytes = size_t{16} << 20;
inline constexpr size_t kMaxDepth = 512;
inline constexpr size_t kMaxAliasNodes = 1'000'000;
inline constexpr size_t kMinAliasBytes = size_t{1} << 20;
inline constexpr size_t kMaxAliasBytes = size_t{4} << 20;

// How many source bytes aliases may repeat in a document of `document_bytes`: ten times its
// size, at least kMinAliasBytes, at most kMaxAliasBytes.
constexpr size_t alias_byte_budget(size_t document_bytes) {
  return std::clamp(document_bytes * 10, kMinAliasBytes, kMaxAliasBytes);
}

// The document in `text` as a Value; an empty stream or empty document is null.
Value load(std::string_view text);

struct Loaded {
  Value value;
  // The same shape as `value` with the same keys, every scalar value replaced by its text as
  // written (after unquoting): `version: 1.10` gives the float 1.1 in `value` and "1.10" here.
  Value source;
};
Loaded load_with_source(std::string_view text);

struct DumpOptions {
  bool sort_keys = false;  // else insertion order
  // false: every character beyond ASCII is written as an escape (\xF6, \u20AC, \U0001F600)
  // inside a double-quoted text, as the reference dumper does by default.
  bool allow_unicode = true;
};

// The value as a YAML document (see above). ValueError for text that is not UTF-8.
std::string dump(const Value& value, const DumpOptions& options = {});

// A timestamp as the date or date-time it stands for prints in the dynamic-language tools:
// "2024-05-01", "2024-05-01 10:00:00", "2001-12-14 21:59:43.100000-05:00". TypeError when `v`
// is not a timestamp, ValueError when its text is not a valid YAML timestamp.
std::string timestamp_display(const Value& v);

}  // namespace velmor::yaml
