/*
 * Pins the pytext conversions to exact expected text. These cover the shortest float repr, `str`
 * and `repr` of Value trees, quoted forms with escapes, and fixed, exponent and general number
 * formats. They also cover decimal rounding of doubles and parsing floats and integers, both with
 * and without the extra forms. Every test is a table of inputs with the exact output each must
 * give.
 */
#include "velmor/support/pytext.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace velmor;

namespace {
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
}  // namespace

TEST(PytextTest, FloatReprIsShortestWithPositionalRangeFromMinus4To15) {
  struct Case { double d; const char* text; };
  // The positional form is used for decimal exponents -4 through 15. So 0.0001 is positional but
  // 1e-05 is not, and 1e15 is positional but 1e16 is not. A NaN prints as nan whatever its sign
  // bit.
  const Case cases[] = {
      {5.0, "5.0"}, {1e-05, "1e-05"}, {1e16, "1e+16"}, {1e15, "1000000000000000.0"},
      {0.1 + 0.2, "0.30000000000000004"}, {0.0001, "0.0001"}, {1.5e-05, "1.5e-05"}, {0.28, "0.28"},
      {-0.0, "-0.0"}, {123456789012345678.0, "1.2345678901234568e+17"}, {1e100, "1e+100"},
      {5e-324, "5e-324"}, {-2.5, "-2.5"}, {kInf, "inf"}, {-kInf, "-inf"}, {kNan, "nan"},
      {-kNan, "nan"}};
  for (const auto& c : cases) EXPECT_EQ(pytext::float_repr(c.d), c.text) << c.text;
}

TEST(PytextTest, StrAndReprOfValues) {
  struct Case { Value v; const char* str; const char* repr; };
  Mapping keys;  // built by set(): GCC 12 with sanitizers warns falsely on a braced one here
  keys.set("a", 1);
  keys.set(2, Mapping{});
  keys.set(Value(), "x");
  // `str` and `repr` differ only for a bare string. Inside containers, strings always show in
  // their quoted form, and mapping keys keep insertion order.
  const Case cases[] = {
      {Value(), "None", "None"},
      {true, "True", "True"},
      {Value::integer("-123456789012345678901234567890"), "-123456789012345678901234567890",
       "-123456789012345678901234567890"},
      {80.0, "80.0", "80.0"},
      {"it's", "it's", "\"it's\""},
      {Value::timestamp("2024-01-01"), "2024-01-01", "2024-01-01"},
      {List{"amd64", "arm64"}, "['amd64', 'arm64']", "['amd64', 'arm64']"},
      {List{1, 1.5, Value(), false, List{}}, "[1, 1.5, None, False, []]", "[1, 1.5, None, False, []]"},
      {keys, "{'a': 1, 2: {}, None: 'x'}", "{'a': 1, 2: {}, None: 'x'}"}};
  for (const auto& c : cases) {
    EXPECT_EQ(pytext::str(c.v), c.str);
    EXPECT_EQ(pytext::repr(c.v), c.repr);
  }
}

TEST(PytextTest, QuotedFormEscapesWhatIsNotPrintable) {
  struct Case { std::string text; const char* quoted; };
  // Single quotes are used unless the text holds a ' and no ", in which case double quotes avoid
  // escaping. When both appear, single quotes are kept and the ' is escaped.
  const Case cases[] = {
      {"abc", "'abc'"},
      {"it's", "\"it's\""},
      {"a\"b'c", "'a\"b\\'c'"},
      {"say \"hi\"", "'say \"hi\"'"},
      {"t\tn\nr\r\\", "'t\\tn\\nr\\r\\\\'"},
      {std::string("\x01\x7f\0", 3), "'\\x01\\x7f\\x00'"},
      {"\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80", "'\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80'"},  // é中😀
      {"\xc2\xa0\xe2\x80\x8b\xee\x80\x80", "'\\xa0\\u200b\\ue000'"},  // NBSP, zero width, private
      {"\xf3\xa0\x80\x81", "'\\U000e0001'"},                             // a format character
      {"bad\xff", "'bad\xef\xbf\xbd'"}};                              // U+FFFD
  for (const auto& c : cases) EXPECT_EQ(pytext::quote(c.text), c.quoted) << c.quoted;
}

TEST(PytextTest, FixedExponentAndGeneralFormsRoundTheExactValue) {
  struct Case { std::string got; const char* want; };
  // `fixed` rounds exact ties to the even digit. 0.03125 and 0.0078125 are exact binary ties and
  // drop their last 5, and 512.5 goes to 512 while 513.5 goes to 514. Negative values that round
  // to zero keep the minus sign.
  const Case cases[] = {
      {pytext::fixed(0.03125, 4), "0.0312"},
      {pytext::fixed(0.28, 4), "0.2800"},
      {pytext::fixed(1234.56789, 4), "1234.5679"},
      {pytext::fixed(-1, 4), "-1.0000"},
      {pytext::fixed(-1e-7, 6), "-0.000000"},
      {pytext::fixed(0.0078125, 6), "0.007812"},
      {pytext::fixed(1e20, 6), "100000000000000000000.000000"},
      {pytext::fixed(488.9, 0), "489"},
      {pytext::fixed(512.5, 0), "512"},
      {pytext::fixed(513.5, 0), "514"},
      {pytext::fixed(kNan, 4), "nan"},
      {pytext::fixed(-kInf, 4), "-inf"},
      {pytext::exponent(2450000, 6), "2.450000e+06"},
      {pytext::exponent(-0.0004, 6), "-4.000000e-04"},
      {pytext::exponent(1e100, 6), "1.000000e+100"},
      {pytext::exponent(0.00099999, 6), "9.999900e-04"},
      {pytext::exponent(kInf, 6), "inf"},
      {pytext::general(10.0, 6, true), "+10"},
      {pytext::general(-0.25, 6, true), "-0.25"},
      {pytext::general(123.4567, 6, true), "+123.457"},
      {pytext::general(0.00005, 6, true), "+5e-05"},
      {pytext::general(2e6, 6, true), "+2e+06"},
      {pytext::general(999999.7, 6, true), "+1e+06"},
      {pytext::general(-0.0, 6, true), "-0"},
      {pytext::general(-kNan, 6, true), "+nan"},
      {pytext::general(kInf, 6, true), "+inf"},
      {pytext::general(-0.019999999999999962), "-0.02"}};
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(PytextTest, RoundToIsCorrectDecimalRounding) {
  struct Case { double d; int decimals; double want; };
  // 0.125, 0.375 and 2.5 are exact ties and go to the even neighbour. 2.675 is stored slightly
  // below 2.675, so it rounds down to 2.67.
  const Case cases[] = {{119.988, 1, 120.0}, {0.125, 2, 0.12}, {2.675, 2, 2.67}, {0.375, 2, 0.38},
                        {2.5, 0, 2.0}, {3.5, 0, 4.0}, {1.23456, 3, 1.235}};
  for (const auto& c : cases) EXPECT_EQ(pytext::round_to(c.d, c.decimals), c.want) << c.d;
  // A negative value that rounds to zero keeps its sign.
  EXPECT_TRUE(std::signbit(pytext::round_to(-0.04, 1)));
  EXPECT_TRUE(std::isnan(pytext::round_to(kNan, 1)));
}

TEST(PytextTest, ParseFloatAcceptsWhatTheToolsAcceptAndNothingElse) {
  struct Case { const char* text; double want; };
  // Whitespace around the number is stripped, and underscores are allowed only between digits.
  // Values too large become infinity.
  const Case good[] = {{" 1.5\n", 1.5},   {"1_000.5", 1000.5}, {"5.", 5.0},       {".5", 0.5},
                       {"-2", -2.0},      {"+3e2", 300.0},     {"1E-2", 0.01},    {"1e1_0", 1e10},
                       {"-inf", -kInf},   {"Infinity", kInf},  {"1e400", kInf},   {"0.1", 0.1},
                       {"2.2250738585072014e-308", 2.2250738585072014e-308},
                       {"\xd9\xa1.\xd9\xa5", 1.5},                   // Arabic-Indic digits
                       {"\xc2\xa0" "2\xe3\x80\x80", 2.0}};            // NBSP, ideographic space
  for (const auto& c : good) {
    auto d = pytext::parse_float(c.text);
    ASSERT_TRUE(d) << c.text;
    EXPECT_EQ(*d, c.want) << c.text;
  }
  auto nan = pytext::parse_float(" -nAn ");
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(*nan));
  auto tiny = pytext::parse_float("-1e-400");
  ASSERT_TRUE(tiny);
  // A value too small to represent becomes zero with its sign kept.
  EXPECT_TRUE(*tiny == 0 && std::signbit(*tiny));
  // Hex, commas, doubled or edge underscores, inner spaces, partial words such as infinit, and
  // trailing junk all fail.
  for (const char* bad : {"", " ", "1__0", "_1", "1_", "1_.5", "1._5", "0x10", "1,5", "e5", ".", "1e",
                          "1e+", "in", "infinit", "- 1", "1 2", "nan1", "\xc2\xbd", "1\xff"})
    EXPECT_FALSE(pytext::parse_float(bad)) << bad;
}

// The plain grammar takes the same ASCII forms and nothing Python adds to them.
TEST(PytextTest, ParsePlainFloatTakesOnlyTheAsciiForms) {
  struct Case { const char* text; double want; };
  // The infinity spellings, NaN and out-of-range values still parse.
  const Case good[] = {{"5.", 5.0}, {".5", 0.5}, {"-2", -2.0}, {"+3e2", 300.0}, {"-Infinity", -kInf}, {"1e400", kInf}};
  for (const auto& c : good) {
    auto d = pytext::parse_plain_float(c.text);
    ASSERT_TRUE(d) << c.text;
    EXPECT_EQ(*d, c.want) << c.text;
  }
  ASSERT_TRUE(pytext::parse_plain_float("NaN"));
  // Underscores, surrounding whitespace, non-ASCII digits and spaces, and a sign or point with no
  // digits are all refused.
  for (const char* bad : {"1_000", "1e1_0", " 1", "1\n", "\xd9\xa1.\xd9\xa5", "\xc2\xa0" "2", "", "+", "."})
    EXPECT_FALSE(pytext::parse_plain_float(bad)) << bad;
}

TEST(PytextTest, ParseIntGivesExactIntegersOfAnySize) {
  struct Case { const char* text; Value want; };
  // Leading zeros and underscores between digits are accepted. Results are compared by `int_text`,
  // so integers too large for a machine word compare exactly.
  const Case good[] = {{" -12 ", -12},
                       {"1_000", 1000},
                       {"007", 7},
                       {"+0", 0},
                       {"\xd9\xa1\xd9\xa2", 12},
                       {"123456789012345678901234567890", Value::integer("123456789012345678901234567890")}};
  for (const auto& c : good) {
    auto v = pytext::parse_int(c.text);
    ASSERT_TRUE(v) << c.text;
    EXPECT_TRUE(v->is_int());
    EXPECT_EQ(v->int_text(), c.want.int_text());
  }
  // Decimal points, exponents and base prefixes are refused even where the value would be a whole
  // number.
  for (const char* bad : {"", "+", "1.0", "1__0", "_1", "1_", "0x1", "1e3", "12a", "- 1"})
    EXPECT_FALSE(pytext::parse_int(bad)) << bad;
}
