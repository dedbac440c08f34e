/*
 * Tests for the YAML support layer. `yaml::load` must type plain scalars by YAML 1.1 rules, merge
 * duplicate and `<<` keys, keep source text on request, and refuse bad, tabbed or oversized input
 * with a `ParseError` naming a line. `yaml::dump` must quote whatever would read back as another
 * kind and round-trip records. `timestamp_display` must normalise date-times. Most checks compare
 * kind and value through `Same`; error checks only look for "line N" in the message.
 */
#include "velmor/support/yaml.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace velmor;

namespace {

// Expected value both for `.inf` and for a float literal too large for a double, such as 1.0e+400.
constexpr double kInf = std::numeric_limits<double>::infinity();

// Same kind and same value (Value's == treats true, 1 and 1.0 as equal).
::testing::AssertionResult Same(const Value& got, const Value& want) {
  // The kind test comes first because `==` alone would accept `load("1.0")` against the integer 1
  // or `true`.
  if (got.kind() == want.kind() && got == want) return ::testing::AssertionSuccess();
  // Each dump ends in a newline, so the got and want texts print on separate lines.
  return ::testing::AssertionFailure() << "got " << yaml::dump(got) << "want " << yaml::dump(want);
}

}  // namespace

TEST(YamlTest, PlainScalarsAreTypedAsYaml11) {
  struct Case { const char* text; Value want; };
  // Spellings only: booleans and null need all-lower, capitalised or all-upper case; `017` is
  // octal 15 while `08` stays text; `190:20:30` is base 60, 190*3600+20*60+30 = 685230; `1:60`
  // stays text because a base-60 digit stops at 59; integers past 64 bits keep every digit.
  const Case cases[] = {
      {"yes", true}, {"Yes", true}, {"YES", true}, {"off", false}, {"On", true}, {"FALSE", false},
      {"yEs", "yEs"}, {"y", "y"}, {"n", "n"},
      {"~", Value()}, {"null", Value()}, {"NULL", Value()}, {"", Value()}, {"nULL", "nULL"},
      {"0x1F", 31}, {"-0x1f", -31}, {"017", 15}, {"0b101", 5}, {"1_000", 1000}, {"+12", 12}, {"-0", 0},
      {"1:30", 90}, {"-1:30", -90}, {"190:20:30", 685230}, {"08", "08"}, {"0o17", "0o17"}, {"1:60", "1:60"},
      {"123456789012345678901234567890", Value::integer("123456789012345678901234567890")},
      {"0x10000000000000000", Value::integer("18446744073709551616")},
      {"1e5", "1e5"}, {"1.0e+5", 100000.0}, {"1.E+5", 100000.0}, {"1.e5", "1.e5"}, {"3.", 3.0},
      {".5", 0.5}, {"-.5", "-.5"}, {"1_0.5_5", 10.55}, {"1:30.5", 90.5}, {"1.0e+400", kInf},
      {".inf", kInf}, {"-.Inf", -kInf}, {"+.nan", "+.nan"},
      {"2024-01-01", Value::timestamp("2024-01-01")}, {"2024-1-1", "2024-1-1"},
      {"2001-12-14 21:59:43.10 -5", Value::timestamp("2001-12-14 21:59:43.10 -5")},
      {"<<a", "<<a"},
      {"'yes'", "yes"}, {"\"1.0\"", "1.0"}, {"''", ""}, {"! 12", 12}, {"!!str 12", "12"},
      {"!!float 1", 1.0}, {"!!int '0x1F'", 31}, {"!!int '0o17'", 15}, {"!!int ' 12 '", 12},
      {"!!int '-0x-1F'", 31}, {"!!bool 'on'", true}, {"!!null x", Value()},
      {"!!timestamp 2024-1-1", Value::timestamp("2024-1-1")}, {"!!omap [a: 1, b: 2]", List{List{"a", 1}, List{"b", 2}}},
      {"|\n  a\n  b\n", "a\nb\n"}, {"'it''s'", "it's"}, {"\"\\xe9\\U0001F600\"", "\xc3\xa9\xf0\x9f\x98\x80"}};
  // The source text is streamed after a failure so the failing case can be identified.
  for (const auto& c : cases) EXPECT_TRUE(Same(yaml::load(c.text), c.want)) << c.text;
  // NaN never equals itself, so `Same` cannot check it; only the float's NaN-ness is tested.
  EXPECT_TRUE(std::isnan(yaml::load(".NaN").as_float()));
}

TEST(YamlTest, MappingsKeepKeyKindsFirstPositionsAndLastValues) {
  // Ten lines give six keys. `b` keeps its first position with the last value 3. `1`, `1.0` and
  // `true` are one key spelled `1`, holding `z`. `null` and `~` are one key holding `m`. The
  // quoted `'1'` stays a separate string key, and `=` is an ordinary key here.
  Value v = yaml::load("b: 1\na: 2\nb: 3\n1: x\n1.0: y\ntrue: z\nnull: n\n~: m\n'1': s\n=: eq\n");
  const auto& entries = v.as_mapping().entries();
  ASSERT_EQ(entries.size(), 6u);
  EXPECT_TRUE(Same(entries[0].first, "b"));
  EXPECT_TRUE(Same(entries[0].second, 3));
  EXPECT_TRUE(Same(entries[2].first, 1)) << "the first spelling of the key stays";
  EXPECT_TRUE(Same(entries[2].second, "z"));
  EXPECT_TRUE(Same(entries[3].first, Value()));
  EXPECT_TRUE(Same(entries[3].second, "m"));
  EXPECT_TRUE(Same(entries[4].first, "1"));
  EXPECT_TRUE(Same(entries[5].first, "="));
}

TEST(YamlTest, TimestampKeysThatDenoteOneTimeAreOneKey) {
  // `keys` is the number of entries the document must load to.
  struct Case { const char* doc; size_t keys; } cases[] = {
      {"2001-12-14t21:59:43-05:00: a\n2001-12-15T02:59:43Z: b\n", 1},    // one instant
      {"2001-12-14 21:59:43.10: a\n2001-12-14 21:59:43.1: b\n", 1},       // the same fields
      {"2002-01-02: a\n!!timestamp 2002-1-2: b\n", 1},                     // the same day
      {"2001-12-14: a\n2001-12-14 00:00:00: b\n", 2},                      // a date is no date-time
      {"2001-12-15 02:59:43: a\n2001-12-15 02:59:43Z: b\n", 2},            // offset or none
      {"2001-12-14 21:59:43.1: a\n2001-12-14 21:59:43.1000001: b\n", 1},  // microseconds count
  };
  for (const auto& c : cases) {
    const Mapping m = yaml::load(c.doc).as_mapping();
    ASSERT_EQ(m.size(), c.keys) << c.doc;
    // Only documents that collapse to one key check which text and value were kept.
    if (c.keys > 1) continue;
    // The kept key text is the first spelling, everything before the first ": ", such as
    // `2001-12-14t21:59:43-05:00` with its lowercase t.
    EXPECT_EQ(m.entries()[0].first.timestamp_text(), std::string(c.doc).substr(0, std::string(c.doc).find(": "))) << c.doc;
    // The value is the later one, `b`.
    EXPECT_EQ(m.entries()[0].second, Value("b")) << c.doc;
  }
}

TEST(YamlTest, MergeKeysLetEarlierMergesAndOwnKeysWin) {
  Value v = yaml::load(
      "base: &b {x: 1, y: 2}\n"
      "other: &o {y: 20, w: 40}\n"
      "one:\n  <<: *b\n  y: 3\n  z: 4\n"
      "many: {<<: [*b, *o], w: 0}\n"
      "nested: {<<: {<<: *b, q: 5}}\n");
  // The merge supplies x and y from `base`, and the own `y: 3` overrides its 2.
  EXPECT_TRUE(Same(v.get("one"), Mapping{{"x", 1}, {"y", 3}, {"z", 4}}));
  const Value& many = v.get("many");
  // `base` is merged before `other`, so y stays 2. The own `w: 0` beats 40 from `other`.
  EXPECT_TRUE(Same(many, Mapping{{"y", 2}, {"w", 0}, {"x", 1}}));
  // Keys from `other`, the last merged mapping, come first (y, w), then `base`'s remaining x.
  EXPECT_TRUE(Same(many.as_mapping().entries()[0].first, "y")) << "the last listed mapping comes first";
  // A merged mapping may itself contain a merge key, which is resolved before the outer merge.
  EXPECT_TRUE(Same(v.get("nested"), Mapping{{"x", 1}, {"y", 2}, {"q", 5}}));
  EXPECT_TRUE(Same(yaml::load("'<<': {a: 1}"), Mapping{{"<<", Mapping{{"a", 1}}}})) << "a quoted << is a key";
}

TEST(YamlTest, SourceTextOfEveryScalarIsKept) {
  // `source` mirrors `value` with each scalar replaced by its text as written.
  yaml::Loaded c = yaml::load_with_source(
      "version: 1.10\nname: solver\nflag: yes\nnested: {a: 0x1F, l: [1.50, '2']}\nempty:\n1: one\n");
  // `1.10` loads as the float 1.1, while its source keeps "1.10" below.
  EXPECT_TRUE(Same(c.value.get("version"), 1.1));
  EXPECT_TRUE(Same(c.source.get("version"), "1.10"));
  EXPECT_TRUE(Same(c.source.get("flag"), "yes"));
  EXPECT_TRUE(Same(c.source.get("nested"), Mapping{{"a", "0x1F"}, {"l", List{"1.50", "2"}}}));
  // A key with no value loads as null, and its source text is the empty string.
  EXPECT_TRUE(Same(c.source.get("empty"), ""));
  // Source keys keep their loaded kind, so the integer 1 finds the entry.
  EXPECT_TRUE(Same(c.source.get(1), "one")) << "keys keep their kind";
  EXPECT_TRUE(yaml::load_with_source("").source.is_null());
}

TEST(YamlTest, MalformedOrUnsupportedDocumentsRaiseParseErrorNamingTheLine) {
  struct Case { const char* text; const char* line; };
  const Case cases[] = {
      {"a: 1\nb: [1, 2\n", "line 3"},
      {"a: 1\n  b: 2\n", "line 2"},
      {"a: 1\n---\nb: 2\n", "line 2"},            // a second document
      {"x: [&a 1, &a 2]\n", "line 1"},            // duplicate anchor
      {"x: 1\ny: *nope\n", "line 2"},             // undefined alias
      {"x: &a [*a]\n", "line 1"},                 // recursive alias
      {"x: !foo bar\n", "line 1"},                // unknown tag
      {"x: !!binary aGk=\n", "line 1"},
      {"x: !!set {a, b}\n", "line 1"},
      {"? [1]\n: x\n", "line 1"},                 // list as key
      {"d: 2024-02-30\n", "line 1"},              // no such day
      {"n: 0b_\n", "line 1"},
      {"b: !!bool maybe\n", "line 1"},
      {"m: {<<: 5}\n", "line 1"},
      {"a: <<\n", "line 1"},                     // << and = mean something only as keys
      {"a: =\n", "line 1"},
      {"a: \x01\n", "line 1"}};
  for (const auto& c : cases) {
    try {
      yaml::load(c.text);
      ADD_FAILURE() << "no error for " << c.text;
    } catch (const yaml::ParseError& e) {
      // Only the line reference in the message is checked, not the wording.
      EXPECT_NE(std::string(e.what()).find(c.line), std::string::npos) << e.what();
    }
  }
  // An empty document and a comment-only one both load to null rather than failing.
  EXPECT_TRUE(yaml::load("").is_null());
  EXPECT_TRUE(yaml::load("# only a comment\n").is_null());
}

TEST(YamlTest, TabsStandOnlyInQuotedTextBlockTextAndComments) {
  struct Case { const char* text; const char* line; };  // line: nullptr when the text loads
  const Case cases[] = {
      {"a:\t1\n", "line 1"},           {"a: 1\t\n", "line 1"},       {"a: b\tc\n", "line 1"},
      {"[1,\t2]\n", "line 1"},         {"a: 'x'\t\n", "line 1"},     {"a\t: 1\n", "line 1"},
      {"a: |\t\n  x\n", "line 1"},     {"a: 1\t# c\n", "line 1"},    {"a: &x\t1\n", "line 1"},
      {"a: b#\tc\n", "line 1"},        {"a: 1\n \t\nb: 2\n", "line 2"},
      {"a: 'x\ty'\n", nullptr},        {"a: \"x\ty\"\n", nullptr},   {"a: |\n  x\ty\n", nullptr},
      {"a: 1 # c\td\n", nullptr},      {"# \t\na: 1\n", nullptr},    {"a: 'x\n\ty'\n", nullptr},
      {"a: >\n  x\n  \ty\n", nullptr}, {"a: | # c\td\n  x\n", nullptr}};
  for (const auto& c : cases) {
    try {
      yaml::load(c.text);
      // `PrintToString` shows the tab as an escape, so the failing text stays readable.
      EXPECT_EQ(c.line, nullptr) << "no error for " << testing::PrintToString(std::string(c.text));
    } catch (const yaml::ParseError& e) {
      // An error for a case that should load stops the test here.
      ASSERT_NE(c.line, nullptr) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.line), std::string::npos) << e.what();
    }
  }
}

TEST(YamlTest, LimitsRefuseExpansionDepthAndSizeBeforeSpendingThem) {
  // Nine levels of ten aliases each would be a billion leaves, whether the aliases stand for
  // nodes or, through merge keys, for mapping entries.
  auto ten_fold = [](std::string doc, const std::string& name, const std::string& open, const std::string& close) {
    // Level i lists ten aliases to level i-1, so each level multiplies the work by ten. For name
    // `a`, i=1 writes `a1: &a1 [*a0, *a0, ... ]` with ten `*a0`.
    for (int i = 1; i <= 9; ++i) {
      std::string below = "*" + name + std::to_string(i - 1);
      doc += name + std::to_string(i) + ": &" + name + std::to_string(i) + " " + open + below;
      for (int k = 1; k < 10; ++k) doc += ", " + below;
      doc += close + "\n";
    }
    return doc;
  };
  std::string laughs = ten_fold("a0: &a0 [lol, lol, lol, lol, lol, lol, lol, lol, lol, lol]\n", "a", "[", "]");
  EXPECT_THROW(yaml::load(laughs), yaml::ParseError);
  std::string merges = ten_fold("m0: &m0 {k0: 0, k1: 1, k2: 2, k3: 3, k4: 4, k5: 5, k6: 6, k7: 7, k8: 8, k9: 9}\n",
                                "m", "{<<: [", "]}");
  EXPECT_THROW(yaml::load(merges), yaml::ParseError);
  // Aliases within the budget are expanded.
  EXPECT_EQ(yaml::load("a: &a [1, 2]\nb: [*a, *a]\n").get("b"), (List{List{1, 2}, List{1, 2}}));

  // One bracket pair past `kMaxDepth` fails, while `kMaxDepth - 1` pairs load.
  const size_t deep = yaml::kMaxDepth + 1;
  EXPECT_THROW(yaml::load(std::string(deep, '[') + std::string(deep, ']')), yaml::ParseError);
  EXPECT_NO_THROW(yaml::load(std::string(deep - 2, '[') + std::string(deep - 2, ']')));
  // Depth counts through aliases too.
  const size_t half = yaml::kMaxDepth / 2 + 2;
  // Each text alone nests `half` levels, but `b` puts `*a` inside another `half` levels. That
  // gives 2*half, at least kMaxDepth+3 levels, so depth must be counted through the alias.
  std::string via_alias = "a: &a " + std::string(half, '[') + std::string(half, ']') + "\nb: " +
                          std::string(half, '[') + "*a" + std::string(half, ']') + "\n";
  EXPECT_THROW(yaml::load(via_alias), yaml::ParseError);

  std::string big(yaml::kMaxDocumentBytes + 1, ' ');
  // Nothing but the byte count, one past `kMaxDocumentBytes`, can trigger this error.
  big[0] = 'a';
  EXPECT_THROW(yaml::load(big), yaml::ParseError);
}

TEST(YamlTest, AliasesMayRepeatABoundedAmountOfSourceText) {
  auto line_of_error = [](const std::string& doc) -> size_t {
    try {
      yaml::load(doc);
    } catch (const yaml::ParseError& e) {
      std::string what = e.what();
      EXPECT_NE(what.find("aliases repeat more than"), std::string::npos) << what;
      // The number right after "line " in the message is the line of the failing alias; 0 means
      // the document loaded.
      return std::stoul(what.substr(what.find("line ") + 5));
    }
    return 0;
  };
  // A contract of about 100 KB that repeats its one long list 900 times.
  std::string contract = "defaults: &big\n";
  for (int i = 0; i < 4500; ++i) contract += "  - entry number " + std::to_string(i) + "\n";
  contract += "copies:\n";
  for (int i = 0; i < 900; ++i) contract += "  - *big\n";
  const size_t first_alias = 4503;
  // The error falls strictly inside the alias lines: some copies fit the budget before the one
  // that crosses it.
  EXPECT_GT(line_of_error(contract), first_alias) << "the line of the alias past the budget";
  EXPECT_LT(line_of_error(contract), first_alias + 900);

  // Repeats count through nested aliases: each *b stands for ten copies of a long text.
  const std::string nested = "a: &a " + std::string(60'000, 'x') + "\nb: &b [*a, *a, *a, *a, *a, *a, *a, *a, *a, *a]\n" +
                             "c: [*b, *b, *b, *b]\n";
  EXPECT_EQ(line_of_error(nested), 3u);

  // One defaults block merged into a hundred entries is well within the budget.
  std::string merged = "defaults: &d {";
  // 40 keys merged into 100 entries walks 4000 entries, which loads.
  for (int k = 0; k < 40; ++k) merged += (k ? ", " : "") + std::string("key") + std::to_string(k) + ": value";
  merged += "}\nentries:\n";
  for (int i = 0; i < 100; ++i) merged += "  e" + std::to_string(i) + ": {<<: *d, name: " + std::to_string(i) + "}\n";
  const Value loaded = yaml::load(merged);
  EXPECT_EQ(loaded.get("entries").get("e99").get("key39"), Value("value"));
  EXPECT_EQ(loaded.get("entries").get("e99").get("name"), Value(99));
}

TEST(YamlTest, DumpWritesBlockStyleQuotingWhatWouldReadAsAnotherKind) {
  struct Case { Value v; bool sort; std::string text; };
  const Case cases[] = {
      {Mapping{{"b", 1}, {"a", List{"x", "y"}}}, false, "b: 1\na:\n- x\n- y\n"},
      {Mapping{{"b", 1}, {"a", List{"x", "y"}}}, true, "a:\n- x\n- y\nb: 1\n"},
      {Mapping{{"s", List{"yes", "1.0", "", "null", "2024-01-01", "1e5", "~", "it's", "a: b", "- x", "#c",
                          "x #c", "  lead", "tab\there", "multi\nline", "\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80",
                          "<<", "=", "0o17", "1:30"}}},
       false,
       "s:\n- 'yes'\n- '1.0'\n- ''\n- 'null'\n- '2024-01-01'\n- 1e5\n- '~'\n- it's\n- 'a: b'\n- '- x'\n"
       "- '#c'\n- 'x #c'\n- '  lead'\n- \"tab\\there\"\n- 'multi\n\n  line'\n- \xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80\n"
       "- '<<'\n- '='\n- 0o17\n- '1:30'\n"},
      {List{5.0, 1e16, 1e-05, 1.5e-05, kInf, -kInf, std::nan(""), -0.0, 0.1 + 0.2,
            Value::integer("1180591620717411303424"), Value(), true, false},
       false,
       "- 5.0\n- 1.0e+16\n- 1.0e-05\n- 1.5e-05\n- .inf\n- -.inf\n- .nan\n- -0.0\n- 0.30000000000000004\n"
       "- 1180591620717411303424\n- null\n- true\n- false\n"},
      {Mapping{{"l", List{}}, {"m", Mapping{}}}, false, "l: []\nm: {}\n"},
      // NEL would read back as a blank in single quotes: double quotes keep it as an escape.
      {Mapping{{"nel", "\xc3\xa9\xc2\x85x y"}, {"ls", "\xc3\xa9\xe2\x80\xa8x"}}, false,
       "nel: \"\xc3\xa9\\Nx y\"\nls: '\xc3\xa9\xe2\x80\xa8  x'\n"},
      // List{List{}} would be an empty list to clang (a copy), a list holding one to GCC.
      {List{Mapping{{"a", 1}, {"b", List{1, List{2, 3}}}}, List{Value(List{})}, Mapping{{"m", Mapping{{"n", Mapping{{"o", Value()}}}}}}},
       false, "- a: 1\n  b:\n  - 1\n  - - 2\n    - 3\n- - []\n- m:\n    n:\n      o: null\n"},
      {"abc", false, "abc\n...\n"},
      {"yes", false, "'yes'\n"},
      {List{}, false, "[]\n"},
      {Value(), false, "null\n...\n"},
      {Mapping{{"a", 1}, {2, "b"}, {Value(), "c"}}, true, "a: 1\n2: b\nnull: c\n"},
      {Mapping{{10, "a"}, {2, "b"}, {1.5, "c"}, {true, "t"}}, true, "true: t\n1.5: c\n2: b\n10: a\n"},
      {Mapping{{std::string(130, 'k'), 1}, {"", 2}}, false, "? " + std::string(130, 'k') + "\n: 1\n? ''\n: 2\n"},
      {Mapping{{"text", [] {
                  // Thirty "word " gives 150 characters ending in a space, which the quoted output
                  // keeps before the closing quote.
                  std::string s;
                  for (int i = 0; i < 30; ++i) s += "word ";
                  return s;
                }()}},
       false,
       "text: 'word word word word word word word word word word word word word word word\n"
       "  word word word word word word word word word word word word word word word '\n"}};
  // Each case overrides only `sort_keys`; other options keep their defaults.
  for (const auto& c : cases) EXPECT_EQ(yaml::dump(c.v, {.sort_keys = c.sort}), c.text);
  // A byte that is not valid UTF-8 makes dump throw `ValueError`.
  EXPECT_THROW(yaml::dump(Value("bad\xff")), ValueError);
}

TEST(YamlTest, DumpWithoutUnicodeEscapesInDoubleQuotesAndFoldsAsTheReferenceDumper) {
  std::string long_text;
  for (int i = 0; i < 30; ++i) long_text += i ? " \xc3\xa9t\xc3\xa9" : "\xc3\xa9t\xc3\xa9";
  const Value record = Mapping{{"mesh", "k\xc3\xb6rper.stl"}, {"cur", "\xe2\x82\xac"}, {"emoji", "\xf0\x9f\x98\x80"},
                               {"k\xc3\xa9y", 1},           {"long", long_text},       {"plain", "abc"},
                               {"nb", "a\xc2\xa0" "b"},     {"nl", "l\xc3\xa9\nx"}};
  const std::string text = yaml::dump(record, {.allow_unicode = false});
  EXPECT_EQ(text,
            "mesh: \"k\\xF6rper.stl\"\ncur: \"\\u20AC\"\nemoji: \"\\U0001F600\"\n\"k\\xE9y\": 1\n"
            "long: \"\\xE9t\\xE9 \\xE9t\\xE9 \\xE9t\\xE9 \\xE9t\\xE9 \\xE9t\\xE9 \\xE9t\\xE9 \\xE9t\\xE9 \\xE9\\\n"
            "  t\\xE9 \\xE9t\\xE9 \\xE9t\\xE9 \\xE9t\\xE9 \\xE9t\\xE9 \\xE9t\\xE9 \\xE9t\\xE9 \\xE9t\\xE9 \\xE9\\\n"
            "  t\\xE9 \\xE9t\\xE9 \\xE9t\\xE9 \\xE9t\\xE9 \\xE9t\\xE9 \\xE9t\\xE9 \\xE9t\\xE9 \\xE9t\\xE9 \\xE9\\\n"
            "  t\\xE9 \\xE9t\\xE9 \\xE9t\\xE9 \\xE9t\\xE9 \\xE9t\\xE9 \\xE9t\\xE9 \\xE9t\\xE9\"\n"
            "plain: abc\nnb: \"a\\_b\"\nnl: \"l\\xE9\\nx\"\n");
  // The escaped text reads back as exactly the original record.
  EXPECT_EQ(yaml::load(text), record);
}

TEST(YamlTest, DumpReadsBackAsTheSameRecord) {
  Value record = Mapping{
      {"name", "solver"}, {"version", "1.10"}, {"flags", List{"yes", "no", "on", "true", "~", ""}},
      {"numbers", List{0, -7, 1.5, 1e16, 1e-7, -0.0, 1e300, Value::integer("-98765432109876543210")}},
      {"dates", List{Value::timestamp("2024-01-01"), Value::timestamp("2001-12-14t21:59:43.10-05:00"), "2024-01-01"}},
      {"keys", Mapping{{1, "int"}, {2.5, "float"}, {false, "bool"}, {Value(), "null"}}},
      {"text", List{"line1\nline2\n", " padded ", "tab\t", "quote ' and \"", "#x", "a: b", "\xe2\x80\xa8",
                    "a\xc2\x85" "b", "\xe2\x80\xa9\xc2\x85\n", "\xef\xbb\xbf" "bom", std::string(200, 'x') + " " + std::string(100, 'y')}},
      {"empty", Mapping{{"l", List{}}, {"m", Mapping{}}}}};
  for (bool sort : {false, true}) {
    std::string text = yaml::dump(record, {.sort_keys = sort});
    Value back = yaml::load(text);
    EXPECT_EQ(back, record) << text;
    // A second dump equal to the first shows that kinds survive, such as the timestamp versus the
    // string "2024-01-01".
    EXPECT_EQ(yaml::dump(back, {.sort_keys = sort}), text) << "kinds survive the round trip";
  }
}

TEST(YamlTest, TimestampDisplayIsTheDateTimeText) {
  struct Case { const char* text; const char* display; };
  // The date is zero-padded and T becomes a space. Fractions show six digits, with 1234567 cut to
  // 123456. Z becomes +00:00 and +5:30 becomes +05:30. A date alone, or a time without fraction or
  // offset, gets no suffix.
  const Case cases[] = {{"2024-05-01", "2024-05-01"},
                        {"2024-5-1", "2024-05-01"},
                        {"2024-05-01 10:00:00", "2024-05-01 10:00:00"},
                        {"2024-05-01T10:00:00.5Z", "2024-05-01 10:00:00.500000+00:00"},
                        {"2001-12-14t21:59:43.10-05:00", "2001-12-14 21:59:43.100000-05:00"},
                        {"2001-12-14 1:59:43.1234567 +5:30", "2001-12-14 01:59:43.123456+05:30"}};
  for (const auto& c : cases) EXPECT_EQ(yaml::timestamp_display(Value::timestamp(c.text)), c.display);
  // An impossible day fails only at display with `ValueError`; a plain string is a `TypeError`.
  EXPECT_THROW(yaml::timestamp_display(Value::timestamp("2024-02-30")), ValueError);
  EXPECT_THROW(yaml::timestamp_display("2024-05-01"), TypeError);
}
