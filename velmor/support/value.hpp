#pragma once
// Value: the plain nested record that crosses module boundaries (registry entries, contracts,
// run cases, results, provenance). It mirrors what a YAML or JSON reader produces:
//
//   Value v = Mapping{{"solver", "openfoam"}, {"nprocs", 8}, {"cd", 0.29}};
//   if (const Value* cd = v.find("cd")) use(cd->as_float());   // absent and null differ
//   v.as_mapping().set("tags", List{"aero", "cfd"});
//   bool any = v.get("tags").truthy();                           // null when absent
//
// Kinds: null, boolean, integer (64-bit, or exact decimal digits beyond that range), float,
// text, list, mapping, and timestamp (a YAML date or date-time, kept as its source text).
//
// Mappings keep insertion order and take any hashable value as key (text, numbers, booleans,
// null, timestamps). Keys that compare equal are one key: 1, 1.0 and true name the same entry,
// as they do for the dynamic-language tools that write these files. Setting an existing key
// keeps its position. Lookups hash under the process's secret key (support/keyed_hash), so
// building a mapping of n keys costs O(n) however its keys were chosen.
//
// Equality (operator==) is by value: numbers compare across bool/int/float, mappings compare
// as sets of entries regardless of order, timestamps by what they denote (a date-time with an
// offset by its instant: 2001-12-14t21:59:43-05:00 is 2001-12-15T02:59:43Z; one without by its
// fields; a date by its day; a date never equals a date-time).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmor {

class Value;
using List = std::vector<Value>;
class JsonAllowance;  // support/json_reader.hpp

// The deepest nesting of lists and mappings that JSON is read (Value::parse_json) or written
// (support/pyjson, canonical JSON) with; deeper is a ValueError, never a risk to the stack.
// Records built from outside data stay within it, so copying or comparing them is safe.
inline constexpr size_t kMaxJsonDepth = 1000;

class Mapping {
 public:
  using Entry = std::pair<Value, Value>;

  Mapping() = default;
  Mapping(std::initializer_list<Entry> entries);

  // Defined below Value: their bodies need it complete.
  size_t size() const;
  bool empty() const;
  std::vector<Entry>::const_iterator begin() const;
  std::vector<Entry>::const_iterator end() const;
  const std::vector<Entry>& entries() const { return entries_; }

  // The value under `key`, or nullptr when the key is absent. TypeError for a list or mapping key.
  const Value* find(const Value& key) const;
  Value* find(const Value& key);
  bool contains(const Value& key) const { return find(key) != nullptr; }

  // Inserts or replaces; a replaced entry keeps its position (and its original key).
  Value& set(Value key, Value value);
  // Removes the entry (keeping the order of the others); false when it was absent.
  bool erase(const Value& key);

  bool operator==(const Mapping& other) const;

 private:
  void rebuild_index();
  std::optional<size_t> index_of(const Value& key) const;
  void index_insert(size_t position);

  std::vector<Entry> entries_;
  // Open-addressed hash table of positions + 1 (0 = empty); built only for larger mappings.
  std::vector<uint32_t> index_;
};

class Value {
 public:
  enum class Kind { Null, Bool, Int, Float, String, List, Mapping, Timestamp };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : data_(b) {}
  Value(int i) : data_(int64_t{i}) {}
  Value(long i) : data_(int64_t{i}) {}
  Value(long long i) : data_(int64_t{i}) {}
  Value(unsigned i) : data_(int64_t{i}) {}
  Value(unsigned long i);
  Value(unsigned long long i);
  Value(double d) : data_(d) {}
  Value(const char* s) : data_(std::string(s)) {}
  Value(std::string s) : data_(std::move(s)) {}
  Value(std::string_view s) : data_(std::string(s)) {}
  Value(List l) : data_(std::move(l)) {}
  Value(Mapping m) : data_(std::move(m)) {}

  // An integer of any size from its decimal digits (optional leading "-"); stored as 64-bit
  // when it fits. ValueError on malformed text.
  static Value integer(std::string_view decimal);
  // A YAML timestamp; the text is kept exactly as written.
  static Value timestamp(std::string text);

  Kind kind() const;
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_int() const { return kind() == Kind::Int; }
  bool is_float() const { return kind() == Kind::Float; }
  bool is_number() const { return is_int() || is_float(); }  // booleans excluded
  bool is_string() const { return kind() == Kind::String; }
  bool is_list() const { return kind() == Kind::List; }
  bool is_mapping() const { return kind() == Kind::Mapping; }
  bool is_timestamp() const { return kind() == Kind::Timestamp; }

  // Accessors raise TypeError when the kind differs.
  bool as_bool() const;
  // A 64-bit integer; TypeError for an integer beyond that range (see is_big_int()).
  int64_t as_int() const;
  bool is_big_int() const;
  // Decimal digits of an integer of any size.
  std::string int_text() const;
  // A float, or an integer (or boolean) converted to one.
  double as_float() const;
  const std::string& as_string() const;
  const std::string& timestamp_text() const;
  const List& as_list() const;
  List& as_list();
  const Mapping& as_mapping() const;
  Mapping& as_mapping();

  // Mapping lookup: nullptr when this is not a mapping or the key is absent.
  const Value* find(const Value& key) const;
  // Mapping lookup that answers null both when absent and when not a mapping.
  const Value& get(const Value& key) const;

  // Truth as the dynamic-language tools see it: null, false, 0, 0.0, "", [] and {} are false.
  bool truthy() const;

  bool operator==(const Value& other) const;

  // JSON at the edges. Object member order is kept; a repeated member keeps its first position
  // and its last value. Non-text keys are written as JSON writers of the dynamic-language tools
  // write them (1 -> "1", 1e16 -> "1e+16", true -> "true", null -> "null", NaN -> "NaN").
  // from_json converts a document already in memory, where nlohmann holds an integer beyond
  // both 64-bit ranges as a float; what comes from outside is read with parse_json, which
  // bounds its depth and keeps such an integer exact (up to the range of a double: an integer
  // of more than 308 digits is refused as an overflow, as a float beyond it is).
  static Value from_json(const nlohmann::ordered_json& j);
  nlohmann::ordered_json to_json() const;
  // Parses JSON text; ValueError with the parser's reason on malformed text, for a NUL byte
  // anywhere in it, and for nesting deeper than kMaxJsonDepth. The depth is checked while
  // parsing, so no deeper tree is ever built: every reader of JSON from outside (programs, the
  // network, files) goes through here. Time and memory are linear in the text's size, whatever
  // its shape. With an allowance, the record is built only as far as it grants
  // (support/json_reader.hpp).
  static Value parse_json(std::string_view text);
  static Value parse_json(std::string_view text, const JsonAllowance& allowance);

  // Hash consistent with key equality (1, 1.0 and true hash alike), under the process's secret
  // key and its rules (keyed_hash.hpp). TypeError for lists and mappings, which cannot be keys.
  size_t key_hash() const;

 private:
  struct BigInt {
    std::string digits;  // normalised: optional "-", no leading zeros, never fits in int64
  };
  struct Timestamp {
    std::string text;
  };
  std::variant<std::monostate, bool, int64_t, double, std::string, List, Mapping, BigInt, Timestamp>
      data_;
};

inline size_t Mapping::size() const { return entries_.size(); }
inline bool Mapping::empty() const { return entries_.empty(); }
inline std::vector<Mapping::Entry>::const_iterator Mapping::begin() const { return entries_.begin(); }
inline std::vector<Mapping::Entry>::const_iterator Mapping::end() const { return entries_.end(); }

// Orders two mapping keys as a sorted mapping dump does: numbers (booleans as 0 and 1) by value,
// texts by code point, timestamps by what they denote. Returns <0, 0 or >0. TypeError when the
// two cannot be ordered (text with a number, null beside anything else, a date with a
// date-time, a date-time with an offset with one without, lists or mappings).
int compare_keys(const Value& a, const Value& b);

// The mapping's entries sorted by key with compare_keys (which may raise TypeError).
std::vector<const Mapping::Entry*> sorted_entries(const Mapping& m);

}  // namespace velmor
