#include "velmor/support/value.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "velmor/support/errors.hpp"
#include "velmor/support/pyjson.hpp"
#include "velmor/support/yaml.hpp"

using namespace velmor;

TEST(ValueTest, EqualNumbersAreOneKeyAndReplacingKeepsPosition) {
  Mapping m;
  m.set(1, "int");
  m.set("x", "text");
  m.set(1.0, "float");
  m.set(true, "bool");
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m.entries()[0].first, Value(1));
  EXPECT_TRUE(m.entries()[0].first.is_int()) << "the first key written is kept";
  EXPECT_EQ(m.entries()[0].second, Value("bool"));
  EXPECT_EQ(m.find("1"), nullptr) << "text and number keys differ";
  EXPECT_THROW(m.set(List{1}, 1), TypeError);
}

// A mapping's index past its first few keys: equal keys must hash alike there.
Mapping with_index() {
  Mapping m;
  for (int i = 0; i < 16; ++i) m.set("filler" + std::to_string(i), i);
  return m;
}

TEST(ValueTest, EqualNumbersOfEveryFormAreOneKeyInALargeMapping) {
  const std::vector<std::pair<Value, Value>> same = {
      {1, true}, {0, -0.0}, {-3, -3.0}, {Value::integer("9223372036854775808"), 9223372036854775808.0},
      {Value::integer("-1000000000000000019884624838656"), -1e30}, {std::nan(""), -std::nan("")},
      {Value::integer("17976931348623157081452742373170435679807056752584499659891747680315726078002853876058955"
                      "86327668781715404589535143824642343213268894641827684675467035375169860499105765512820762"
                      "45490090389328944075868508455133942304583236903222948165808559332123348274797826204144723"
                      "168738177180919299881250404026184124858368"),
       DBL_MAX}};
  for (const auto& [a, b] : same) {
    Mapping m = with_index();
    m.set(a, "first");
    m.set(b, "second");
    EXPECT_EQ(m.size(), 17u) << pyjson::dumps(a);
    EXPECT_EQ(*m.find(a), Value("second")) << pyjson::dumps(a);
  }
  const std::vector<std::pair<Value, Value>> apart = {
      {Value::integer("1" + std::string(30, '0')), Value::integer("1" + std::string(29, '0') + "1")},
      {Value::integer("1" + std::string(30, '0')), 1e30}, {"1", 1}, {"true", true}, {Value(), "null"}};
  for (const auto& [a, b] : apart) {
    Mapping m = with_index();
    m.set(a, 1);
    m.set(b, 2);
    EXPECT_EQ(m.size(), 18u) << pyjson::dumps(a) << " " << pyjson::dumps(b);
  }
}

// Keys an index hashed without a secret would pile into one run of slots, so that each insert
// walks all before it: texts whose std::hash agrees in its low bits up to a small spread (side
// by side in every table of up to 2^19 slots), multiples of 2^19 (an integer hashed to itself),
// and integers beyond 64 bits that all round to one double. Found here as an outsider would,
// by trying candidates. What reading them costs in time is bench/json.cpp's to measure; here,
// what holds on any machine: the index places them as it places ordinary keys.
constexpr size_t kCollidingKeys = 20'000;

std::vector<std::string> keys_with_alike_unkeyed_hashes(size_t count) {
  constexpr uint64_t kLowBits = (uint64_t{1} << 19) - 1, kSpread = 1024;
  std::vector<std::string> keys;
  std::string candidate = "k0000000000";
  while (keys.size() < count) {
    for (size_t i = candidate.size() - 1; candidate[i]++ == '9'; --i) candidate[i] = '0';
    if ((std::hash<std::string_view>{}(candidate) & kLowBits) < kSpread) keys.push_back(candidate);
  }
  return keys;
}

std::vector<std::string> numbered(size_t count, const std::function<std::string(size_t)>& key) {
  std::vector<std::string> keys;
  for (size_t i = 0; i < count; ++i) keys.push_back(key(i));
  return keys;
}

// The slots a mapping's index steps over, beyond each key's own, to place its keys in order: an
// open-addressed table of twice as many slots as keys (a power of two), probed one slot on at a
// time from the key's hash, as Mapping builds it. Keys piled into one run cost n^2/2 steps.
size_t index_steps(const Mapping& m) {
  std::vector<bool> used(std::bit_ceil(m.size() * 2));
  const size_t mask = used.size() - 1;
  size_t steps = 0;
  for (const auto& [key, value] : m) {
    size_t slot = key.key_hash() & mask;
    for (; used[slot]; slot = (slot + 1) & mask) ++steps;
    used[slot] = true;
  }
  return steps;
}

TEST(ValueTest, KeysChosenToCollideAreSpreadByTheKeyedHash) {
  const std::vector<std::string> texts = keys_with_alike_unkeyed_hashes(kCollidingKeys);
  const std::vector<std::vector<std::string>> key_sets = {
      texts,
      numbered(kCollidingKeys, [](size_t i) { return std::to_string(i << 19); }),
      numbered(kCollidingKeys, [](size_t i) { return "1" + std::string(24, '0') + std::to_string(1'000'000 + i); }),
      numbered(kCollidingKeys, [](size_t i) { return "ordinary" + std::to_string(i); }),
  };
  // With at most half the slots in use, keys spread at random step over about one slot each on
  // average: four each is far beyond that, and far below the 200 million of keys in one pile.
  const size_t bound = 4 * kCollidingKeys;
  for (const std::vector<std::string>& keys : key_sets) {
    std::string yaml;
    for (const std::string& key : keys) yaml.append(key).append(": 0\n");
    const Value read = yaml::load(yaml);
    ASSERT_EQ(read.as_mapping().size(), keys.size()) << keys.front();
    EXPECT_EQ(read.as_mapping().entries().back().first, yaml::load(keys.back() + ": 0").as_mapping().entries()[0].first);
    EXPECT_LE(index_steps(read.as_mapping()), bound) << keys.front();
  }
  std::string json = "{";
  for (const std::string& key : texts) json.append("\"").append(key).append("\":0,");
  json.back() = '}';
  const Value read = Value::parse_json(json);
  ASSERT_EQ(read.as_mapping().size(), texts.size());
  EXPECT_EQ(*read.find(texts[texts.size() / 2]), Value(0));
  EXPECT_LE(index_steps(read.as_mapping()), bound);
}

// Numbers in strictly rising order, floats and integers of every size side by side: each is
// below every later one and equal to no other, as a key too. An integer is never infinite,
// however long: one past a long double's range is no more the infinite float than the next.
TEST(ValueTest, NumbersOfEveryFormOrderExactlyAndTransitively) {
  const auto integer = [](std::string_view lead, size_t zeros) {
    return Value::integer(std::string(lead).append(zeros, '0'));
  };
  const std::vector<Value> rising = {
      -HUGE_VAL, integer("-3", 4932), integer("-2", 4932), integer("-1", 309), -DBL_MAX,
      Value::integer("-1000000000000000019884624838657"), -1e30, Value::integer("-1000000000000000019884624838655"),
      Value::integer("-9223372036854775809"), -9223372036854775808.0, INT64_MIN + 1, -0.5, false, 0.5, true, 1.5,
      INT64_MAX, Value::integer("9223372036854775809"), 1e30, Value::integer("1000000000000000019884624838657"),
      DBL_MAX, integer("1", 309), integer("2", 4932), integer("3", 4932), HUGE_VAL, std::nan("")};
  Mapping keys = with_index();
  for (size_t i = 0; i < rising.size(); ++i) {
    keys.set(rising[i], static_cast<int64_t>(i));
    for (size_t j = i + 1; j < rising.size(); ++j) {
      EXPECT_LT(compare_keys(rising[i], rising[j]), 0) << i << " " << j;
      EXPECT_GT(compare_keys(rising[j], rising[i]), 0) << i << " " << j;
      EXPECT_FALSE(rising[i] == rising[j]) << i << " " << j;
    }
  }
  EXPECT_EQ(keys.size(), 16 + rising.size());

  const std::string wide = "2" + std::string(4932, '0'), wider = "3" + std::string(4932, '0');
  const Value read = yaml::load(".inf: a\n? " + wide + "\n: b\n? " + wider + "\n: c\n");
  ASSERT_EQ(read.as_mapping().size(), 3u);
  EXPECT_EQ(read.get(Value::integer(wide)), Value("b"));
}

TEST(ValueTest, LargeMappingsKeepOrderAndFindEveryKey) {
  Mapping m;
  const int n = 100000;
  for (int i = n - 1; i >= 0; --i) m.set(std::string("k").append(std::to_string(i)), i);
  ASSERT_EQ(m.size(), static_cast<size_t>(n));
  EXPECT_EQ(m.entries().front().first, Value("k99999"));
  for (int i = 0; i < n; i += 997) ASSERT_EQ(*m.find(std::string("k").append(std::to_string(i))), Value(i));
  EXPECT_TRUE(m.erase("k5"));
  EXPECT_FALSE(m.contains("k5"));
  EXPECT_EQ(m.size(), static_cast<size_t>(n - 1));
  EXPECT_EQ(*m.find("k4"), Value(4));
}

TEST(ValueTest, AbsentIsNotNull) {
  Value v = Mapping{{"a", nullptr}};
  ASSERT_NE(v.find("a"), nullptr);
  EXPECT_TRUE(v.find("a")->is_null());
  EXPECT_EQ(v.find("b"), nullptr);
  EXPECT_TRUE(v.get("b").is_null());
  EXPECT_TRUE(Value(5).get("b").is_null());
}

TEST(ValueTest, Truthiness) {
  struct Case { Value v; bool truthy; };
  const Case cases[] = {
      {Value(), false}, {false, false}, {0, false}, {0.0, false}, {"", false}, {List{}, false},
      {Mapping{}, false}, {true, true}, {-1, true}, {std::nan(""), true}, {" ", true},
      {List{Value()}, true}, {Value::integer("100000000000000000000"), true},
      {Value::timestamp("2024-01-01"), true}};
  for (const auto& c : cases) EXPECT_EQ(c.v.truthy(), c.truthy);
}

TEST(ValueTest, IntegersOfAnySizeAreExact) {
  Value big = Value::integer("-000123456789012345678901234567890");
  EXPECT_TRUE(big.is_int());
  EXPECT_TRUE(big.is_big_int());
  EXPECT_EQ(big.int_text(), "-123456789012345678901234567890");
  EXPECT_THROW(big.as_int(), TypeError);
  EXPECT_EQ(Value::integer("9223372036854775807").as_int(), INT64_MAX);
  EXPECT_TRUE(Value::integer("9223372036854775808").is_big_int());
  EXPECT_EQ(Value::integer("100000000000000000000"), Value(1e20));
  EXPECT_THROW(Value::integer("12a"), ValueError);
}

TEST(ValueTest, KeyOrderIsNumericOrCodePointAndMixedKindsRefuse) {
  EXPECT_LT(compare_keys(2, 10), 0);
  EXPECT_EQ(compare_keys(true, 1.0), 0);
  EXPECT_LT(compare_keys(1.5, 2), 0);
  EXPECT_LT(compare_keys("B", "a"), 0);
  EXPECT_LT(compare_keys("z", "\xc3\xa9"), 0);
  EXPECT_THROW(compare_keys("a", 1), TypeError);
  EXPECT_THROW(compare_keys(Value(), Value()), TypeError);
  Mapping m{{10, "a"}, {2, "b"}};
  auto sorted = sorted_entries(m);
  EXPECT_EQ(sorted[0]->first, Value(2));
  Mapping mixed{{"a", 1}, {"b", 2}, {3, 3}};
  EXPECT_THROW(sorted_entries(mixed), TypeError);
}

TEST(ValueTest, NaNIsNoOtherNumberAsAKey) {
  for (const char* digits : {"9223372036854775808", "-9223372036854775809", "123456789012345678901234567890"}) {
    Mapping m;
    m.set(Value::integer(digits), "big");
    m.set(std::nan(""), "nan");
    EXPECT_EQ(m.size(), 2u) << digits;
    EXPECT_NE(Value(std::nan("")), Value::integer(digits));
  }
}

TEST(ValueTest, TimestampKeysOrderByWhatTheyDenote) {
  auto ts = [](const char* text) { return Value::timestamp(text); };
  EXPECT_LT(compare_keys(ts("2024-5-1 10:00:00"), ts("2024-10-1 09:00:00")), 0);
  EXPECT_GT(compare_keys(ts("2001-12-14t21:59:43-05:00"), ts("2001-12-15T02:00:00Z")), 0);
  EXPECT_EQ(compare_keys(ts("2001-12-14t21:59:43-05:00"), ts("2001-12-15 2:59:43 +0")), 0);
  EXPECT_LT(compare_keys(ts("2024-05-01"), ts("2024-05-02")), 0);
  EXPECT_THROW(compare_keys(ts("2024-05-01"), ts("2024-05-01 00:00:00")), TypeError);
  EXPECT_THROW(compare_keys(ts("2024-05-01 10:00:00"), ts("2024-05-01 10:00:00Z")), TypeError);
}

TEST(ValueTest, JsonKeepsMemberOrderAndKinds) {
  Value v = Value::parse_json(R"({"z": 1, "a": [1.5, true, null, "x"], "big": 18446744073709551615})");
  ASSERT_TRUE(v.is_mapping());
  EXPECT_EQ(v.as_mapping().entries()[0].first, Value("z"));
  EXPECT_TRUE(v.get("a").as_list()[0].is_float());
  EXPECT_TRUE(v.get("big").is_big_int());
  EXPECT_EQ(v.to_json().dump(), R"({"z":1,"a":[1.5,true,null,"x"],"big":18446744073709551615})");
  EXPECT_THROW(Value::parse_json("{"), ValueError);
  EXPECT_THROW(Value::parse_json(R"({"cd": 1e400})"), ValueError) << "a number beyond double";
  EXPECT_NO_THROW(Value::parse_json(std::string(1000, '[') + std::string(1000, ']')));
  EXPECT_THROW(Value::parse_json(std::string(1001, '[') + std::string(1001, ']')), ValueError);
  EXPECT_THROW(Value::parse_json(std::string(200000, '[')), ValueError);
  Value float_keys = Mapping{{5.0, 1}, {1e16, 2}, {1e-05, 3}, {std::nan(""), 4}, {-INFINITY, 5}, {true, 6}};
  EXPECT_EQ(float_keys.to_json().dump(), R"({"5.0":1,"1e+16":2,"1e-05":3,"NaN":4,"-Infinity":5,"true":6})");
}

TEST(ValueTest, JsonDeeperThanTheLimitIsRefusedWhileParsingAndWriting) {
  auto nested = [](size_t levels, const std::string& open, const std::string& close) {
    std::string text;
    for (size_t i = 0; i < levels; ++i) text += open;
    text += "1";
    for (size_t i = 0; i < levels; ++i) text += close;
    return text;
  };
  for (const auto& [open, close] : {std::pair{"[", "]"}, std::pair{"{\"a\":", "}"}}) {
    const std::string deepest = nested(kMaxJsonDepth, open, close);
    Value v = Value::parse_json(deepest);
    EXPECT_EQ(pyjson::dumps(v), deepest) << "what is read at the limit is written back";
    EXPECT_THROW(pyjson::dumps(List{std::move(v)}), ValueError);
    for (size_t levels : {kMaxJsonDepth + 1, size_t{200'000}})
      EXPECT_THROW(Value::parse_json(nested(levels, open, close)), ValueError) << levels << open;
  }
  Value repeated = Value::parse_json(R"({"a": 1, "b": 2, "a": 3})");
  EXPECT_EQ(repeated.as_mapping().entries()[0], (Mapping::Entry{"a", 3})) << "first position, last value";
}
