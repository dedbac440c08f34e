/*
 * Checks that `dumps()` renders Value trees in the encoder's text forms. Output is compact by
 * default. Floats use their shortest repr, with NaN and Infinity spelled out, and integers of any
 * size stay exact. Number, boolean and null keys become their JSON text. Options sort keys at
 * every depth, indent, change separators, or allow timestamps as display text. Without that last
 * option, timestamps raise `TypeError`.
 */
#include "velmor/support/pyjson.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "velmor/support/errors.hpp"

namespace velmor::pyjson {
namespace {

TEST(PyJson, DumpsCompactWithTheEncodersNumberAndKeyForms) {
  const double inf = std::numeric_limits<double>::infinity();
  // 1e15 stays positional while 1e16 switches to exponent form. The integer 30 prints without the
  // .0 that the double 5.0 keeps.
  struct Case {
    Value input;
    std::string expected;
  } cases[] = {
      {List{5.0, 1e-05, 1e16, 1e15, 0.1 + 0.2, -0.0, 30},
       "[5.0,1e-05,1e+16,1000000000000000.0,0.30000000000000004,-0.0,30]"},
      {List{std::numeric_limits<double>::quiet_NaN(), inf, -inf}, "[NaN,Infinity,-Infinity]"},
      {List{true, false, nullptr, Value::integer("123456789012345678901234567890")},
       "[true,false,null,123456789012345678901234567890]"},
      {Mapping{{1, "a"}, {2.5, "b"}}, R"({"1":"a","2.5":"b"})"},
      {Mapping{{true, 1}}, R"({"true":1})"},
      {Mapping{{nullptr, 1}}, R"({"null":1})"},
      {Mapping{{"alias", "\u00e9"}, {"scope", Mapping{}}}, R"({"alias":"\u00e9","scope":{}})"},
  };
  for (const Case& c : cases) EXPECT_EQ(dumps(c.input), c.expected) << c.expected;
}

TEST(PyJson, SortsKeysAtEveryLevelOnlyWhenAsked) {
  Value v = Mapping{{"b", Mapping{{"z", 1}, {"a", 2}}}, {"a", List{Mapping{{"y", 1}, {"x", 2}}}}};
  EXPECT_EQ(dumps(v), R"({"b":{"z":1,"a":2},"a":[{"y":1,"x":2}]})");
  EXPECT_EQ(dumps(v, {.sort_keys = true}), R"({"a":[{"x":2,"y":1}],"b":{"a":2,"z":1}})");
  // Numeric keys are sorted by value, so 2 comes before 10, and only then turned into text.
  EXPECT_EQ(dumps(Mapping{{10, 1}, {2, 2}}, {.sort_keys = true}), R"({"2":2,"10":1})");
  // Keys that mix strings and numbers cannot be compared for sorting, so this raises. Keeping
  // insertion order needs no comparison and succeeds.
  EXPECT_THROW(dumps(Mapping{{"a", 1}, {1, 2}}, {.sort_keys = true}), TypeError);
  EXPECT_NO_THROW(dumps(Mapping{{"a", 1}, {1, 2}}));
}

TEST(PyJson, TimestampsHaveNoJsonForm) {
  EXPECT_THROW(dumps(List{Value::timestamp("2024-05-01")}), TypeError);
  EXPECT_THROW(dumps(Mapping{{Value::timestamp("2024-05-01"), 1}}), TypeError);
}

TEST(PyJson, IndentedPutsEachMemberOnItsOwnLine) {
  const Value v = Mapping{{"b", List{1.5, std::numeric_limits<double>::quiet_NaN(), Mapping{}}},
                          {"a", Mapping{{"z", List{}}, {"\u00b7", Value::timestamp("2024-05-01")}}}};
  EXPECT_EQ(dumps(v, {.sort_keys = true, .indent = 2, .other_as_text = true}),
            "{\n"
            "  \"a\": {\n"
            "    \"z\": [],\n"
            "    \"\\u00b7\": \"2024-05-01\"\n"
            "  },\n"
            "  \"b\": [\n"
            "    1.5,\n"
            "    NaN,\n"
            "    {}\n"
            "  ]\n"
            "}");
  EXPECT_EQ(dumps(Mapping{}, {.indent = 4}), "{}");
  // Indent 0 still breaks lines but indents nothing.
  EXPECT_EQ(dumps(List{1}, {.indent = 0}), "[\n1\n]");
}

TEST(PyJson, SeparatorsAndTimestampsAsTheirDisplayText) {
  const Value v = Mapping{{"b", List{1, 2.0}}, {"at", Value::timestamp("2024-05-01T10:00:00.5Z")}, {"e", Mapping{}}};
  EXPECT_EQ(dumps(v, {.item_separator = ", ", .key_separator = ": ", .other_as_text = true}),
            R"({"b": [1, 2.0], "at": "2024-05-01 10:00:00.500000+00:00", "e": {}})");
  // With indent, `item_separator` is used as given, so ", " leaves a trailing space before each
  // newline.
  EXPECT_EQ(dumps(v, {.indent = 1, .item_separator = ", ", .other_as_text = true}),
            "{\n \"b\": [\n  1, \n  2.0\n ], \n \"at\": \"2024-05-01 10:00:00.500000+00:00\", \n \"e\": {}\n}");
  EXPECT_EQ(dumps(List{1, 2}, {.indent = 0, .key_separator = "="}), "[\n1,\n2\n]");
  // An impossible date fails only when it is turned into text.
  EXPECT_THROW(dumps(List{Value::timestamp("2024-02-30")}, {.other_as_text = true}), ValueError);
}

TEST(PyJson, QuotesAsciiOnly) {
  EXPECT_EQ(quote("say \"hi\"\n/\\\x7f\U0001F600"), R"("say \"hi\"\n/\\\u007f\ud83d\ude00")");
}

}  // namespace
}  // namespace velmor::pyjson
