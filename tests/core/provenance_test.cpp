#include "velmor/core/provenance.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "velmor/support/errors.hpp"
#include "velmor/support/pyjson.hpp"

namespace velmor::provenance {
namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();
const std::string kExact1e300 =
    "1000000000000000052504760255204420248704468581108159154915854115511802457988908195786371375"
    "0804478640437044438328838781769425232353604305756447921847867069828483872009265758037378302"
    "3379478809005936895323497079994508111903896764088007465274278014249457925878882005684283811"
    "5669472196386865459400540160";

TEST(CanonicalJson, WorkedExamples) {
  struct Case {
    Value input;
    std::string expected;
  } cases[] = {
      {Mapping{{"b", 1}, {"a", List{1.5, 30.0, true, nullptr, "x\u00e9"}}},
       R"({"a":[1.5,30,true,null,"x\u00e9"],"b":1})"},
      {Mapping{{"z", 2}, {"\u00e9", 1}, {"B", 3}, {"a", 4}}, R"({"B":3,"a":4,"z":2,"\u00e9":1})"},
      {Mapping{{10, "a"}, {2, "b"}}, R"({"2":"b","10":"a"})"},
      {Mapping{{1.5, "x"}, {2, "y"}, {true, "z"}}, R"({"True":"z","1.5":"x","2":"y"})"},
      {Mapping{{"f", List{1e-7, -1e-7, -0.0, 0.0078125, 1e20, kNaN, kInf, -kInf}}},
       R"({"f":[0,-0,0,0.007812,100000000000000000000,nan,inf,-inf]})"},
      {Mapping{{"k", 0.1234567}, {"m", -2.5}, {"n", 5e-7}, {"o", 1.5e-05},
               {"p", 0.30000000000000004}, {"r", 30}, {"s", 30.0}},
       R"({"k":0.123457,"m":-2.5,"n":0,"o":0.000015,"p":0.3,"r":30,"s":30})"},
      {Mapping{{"q", "say \"hi\"\n\tpath/to\\x \x7f \U0001F600 \x01"}},
       R"({"q":"say \"hi\"\n\tpath/to\\x \u007f \ud83d\ude00 \u0001"})"},
      {List{"t", 1}, R"(["t",1])"},
      {Mapping{}, "{}"},
      {List{}, "[]"},
      {Mapping{{"d", Value::timestamp("2024-05-01")}}, R"({"d":"2024-05-01"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(canonical_json(c.input), c.expected) << c.expected;
}

TEST(CanonicalJson, FloatsAndIntegers) {
  struct Case {
    Value input;
    std::string expected;
  } cases[] = {
      {-std::copysign(kNaN, -1.0), "nan"},
      {std::copysign(kNaN, -1.0), "nan"},
      {1e20, "100000000000000000000"},
      {Value::integer("100000000000000000000"), "100000000000000000000"},
      {Value::integer("-123456789012345678901234567890"), "-123456789012345678901234567890"},
      // The exact value, never an exponent: all 301 integer digits of 1e300.
      {1e300, kExact1e300},
      {-1e300, "-" + kExact1e300},
      {0.0000005000000000001, "0.000001"},
      {2.5e-6, "0.000003"},         // the exact value lies just above the tie
      {-0.0078125, "-0.007812"},   // an exact tie goes to even
      {123.4560, "123.456"},
      {-0.0, "0"},
      {-5e-7, "-0"},
      {true, "true"},
      {false, "false"},
      {0, "0"},
      {-7, "-7"},
  };
  for (const Case& c : cases) EXPECT_EQ(canonical_json(c.input), c.expected) << c.expected;
  // 30 and 30.0, and 1.5e-05 and 0.000015, are one text.
  EXPECT_EQ(canonical_json(Mapping{{"x", 30}}), canonical_json(Mapping{{"x", 30.0}}));
  EXPECT_EQ(canonical_json(1.5e-05), canonical_json(0.000015));
}

TEST(CanonicalJson, KeysSortAtEveryLevelByTheirOwnOrder) {
  Value nested = Mapping{{"b", Mapping{{"y", 1}, {"x", List{Mapping{{"q", 1}, {"p", 2}}, 3, 2}}}},
                         {"a", 0}};
  EXPECT_EQ(canonical_json(nested), R"({"a":0,"b":{"x":[{"p":2,"q":1},3,2],"y":1}})");
  // true sorts as 1 among numbers; float keys keep their shortest text.
  Value numeric = Mapping{{2.5, "c"}, {true, "b"}, {-1, "a"}, {1e-05, "d"}, {1e16, "e"}, {30.0, "f"}};
  EXPECT_EQ(canonical_json(numeric),
            R"({"-1":"a","1e-05":"d","True":"b","2.5":"c","30.0":"f","1e+16":"e"})");
  EXPECT_EQ(canonical_json(Mapping{{nullptr, 1}}), R"({"None":1})");
  EXPECT_EQ(canonical_json(Mapping{{false, 1}}), R"({"False":1})");
  EXPECT_EQ(canonical_json(Mapping{{"\u00e9", 1}}), R"({"\u00e9":1})");
}

TEST(CanonicalJson, KeysThatCannotBeOrderedAreATypeError) {
  Value cases[] = {
      Mapping{{"a", 1}, {1, 2}},
      Mapping{{"a", 1}, {true, 2}},
      Mapping{{nullptr, 1}, {"a", 2}},
      Mapping{{nullptr, 1}, {0, 2}},
      List{1, Mapping{{"x", Mapping{{"a", 1}, {2, 2}}}}},  // at any depth
  };
  for (const Value& v : cases) EXPECT_THROW(canonical_json(v), TypeError);
}

TEST(CanonicalJson, TextEscapes) {
  struct Case {
    std::string input;
    std::string expected;
  } cases[] = {
      {"/", R"("/")"},
      {"\b\f\r\x1f", R"("\b\f\r\u001f")"},
      {"\u00e9\u20ac", R"("\u00e9\u20ac")"},
      {"\U0010FFFF", R"("\udbff\udfff")"},
      // Bytes that are not UTF-8 each stand as a lone surrogate, so distinct bytes stay distinct.
      {"a\xff", R"("a\udcff")"},
      {"\xe2\x82", R"("\udce2\udc82")"},
      {"\xc0\xaf", R"("\udcc0\udcaf")"},      // overlong "/"
      {"\xed\xa0\x80", R"("\udced\udca0\udc80")"},  // an encoded surrogate
  };
  for (const Case& c : cases) EXPECT_EQ(canonical_json(c.input), c.expected) << c.expected;
}

TEST(CanonicalJson, TimestampsAsTheirDisplayText) {
  struct Case {
    const char* source;
    const char* expected;
  } cases[] = {
      {"2024-05-01", "2024-05-01"},
      {"2024-5-1 10:00:00", "2024-05-01 10:00:00"},
      {"2024-05-01T10:00:00Z", "2024-05-01 10:00:00+00:00"},
      {"2024-05-01t10:00:00.5+00:00", "2024-05-01 10:00:00.500000+00:00"},
      {"2001-12-14 21:59:43.10 -5", "2001-12-14 21:59:43.100000-05:00"},
      {"2001-12-14 1:59:43.1234567-00:00", "2001-12-14 01:59:43.123456+00:00"},
      {"2001-12-14T21:59:43.000+05:30", "2001-12-14 21:59:43+05:30"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(canonical_json(Value::timestamp(c.source)), pyjson::quote(c.expected)) << c.source;
    EXPECT_EQ(canonical_json(Mapping{{Value::timestamp(c.source), 1}}),
              "{" + pyjson::quote(c.expected) + ":1}");
  }
}

TEST(CanonicalJson, RefusesNestingBeyondItsLimit) {
  Value deep = List{};
  for (int i = 0; i < 2000; ++i) deep = List{std::move(deep)};
  EXPECT_THROW(canonical_json(deep), ValueError);
}

}  // namespace
}  // namespace velmor::provenance
