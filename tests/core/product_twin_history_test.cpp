/*
 * Tests the history line of a save, from building it through reading it back to sorting and
 * loading it. build_history_entry turns a save's inputs into one pipe-separated line.
 * parse_history_line reads a line into a record, and history_sort_key and parse_iso_datetime turn
 * its first field into a clock time. parse_history sorts many lines by that time, and
 * load_product_history gathers the lines of a twin written to disk by TwinFixture. The tests that
 * build lines fix the TZ variable, because the third and fourth fields depend on it.
 */
#include "velmor/core/product_twin/history.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <type_traits>

#include "core/product_twin_testing.hpp"
#include "velmor/core/product_twin/values.hpp"
#include "velmor/core/product_twin/iso_time.hpp"
#include "velmor/support/errors.hpp"
#include "velmor/support/pytext.hpp"

namespace velmor::product_twin {
namespace {

using namespace std::chrono;
using namespace testing;
using ::testing::ElementsAre;

// Builds a UTC instant for an input's ts. For example, utc(2026, 3, 5, 14, 7, 9, 250000) is
// 14:07:09.25 UTC.
run_files::Instant utc(int y, unsigned mo, unsigned d, int h, int mi, int s, int us = 0) {
  return sys_days(year{y} / mo / d) + hours(h) + minutes(mi) + seconds(s) + microseconds(us);
}

// Builds a sort key from local_days, which is a clock reading with no zone. The keys under test
// compare the time as written and ignore the offset. clock(1, 1, 1) is the key that every line
// without a readable first field gets.
HistorySortKey clock(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0, int us = 0) {
  return HistorySortKey{local_days(year{y} / mo / d).time_since_epoch()} + hours(h) + minutes(mi) + seconds(s) +
         microseconds(us);
}


// The fields come from worked_save in order: now, prefix, the local time in Berlin (UTC+1 in
// March), tz, then the KPIs in kpi_order. settle_time_s is null and so is dropped. After those
// come solver, extra_meta, the overridden parameters only (mass_kg's override is false), and run,
// taken from the fingerprint. 0.912 is written in fixed form; 2450000 and 0.0004 fall outside the
// fixed range and are written as exponents.
const char* const kWorkedLine =
    "2026-03-05T14:07:09.250000+00:00|domain=dynamics|local=2026-03-05T15:07:09.250000+01:00|"
    "tz=Europe/Berlin|peak_lateral_g=0.912000|yaw_gain=2.450000e+06|overshoot_ratio=4.000000e-04|"
    "solver=vd-sim|manoeuvre=double_lane_change|override_speed_kph=80|run=9f2c4e1ab37d";

// The save of the worked example: fields 1 to 4 are fixed, the rest as given.
HistoryLineInputs worked_save() {
  // The 52 'a's make the fingerprint 64 digits after "sha256:", and the run field keeps only its
  // first 12.
  return {.now = "2026-03-05T14:07:09.250000+00:00",
          .ts = utc(2026, 3, 5, 14, 7, 9, 250000),
          .history_prefix = "domain=dynamics",
          .kpi_order = {"peak_lateral_g", "yaw_gain", "settle_time_s", "overshoot_ratio"},
          .kpis = Mapping{{"peak_lateral_g", 0.912}, {"yaw_gain", 2450000.0}, {"settle_time_s", nullptr},
                          {"overshoot_ratio", 0.0004}},
          .solver = "vd-sim",
          .extra_meta = Mapping{{"manoeuvre", "double_lane_change"}},
          .parameters = Mapping{{"speed_kph", Mapping{{"value", 80}, {"override", true}}},
                                {"mass_kg", Mapping{{"value", 1500}, {"default", 1400}, {"override", false}}}},
          .provenance = Mapping{{"fingerprint", "sha256:9f2c4e1ab37d" + std::string(52, 'a')}}};
}

class HistoryLine : public ::testing::Test {
 protected:
  // Fixes the zone for every test of this fixture so that the local and tz fields can be compared
  // as text.
  void SetUp() override { env_.set("TZ", "Europe/Berlin"); }
  // The fields after the four fixed ones.
  static std::string tail(const std::string& line) {
    // A line of only the four fixed fields has three pipes. The fourth search then fails, npos + 1
    // wraps pos to 0, and the tail is empty.
    std::size_t pos = 0;
    for (int i = 0; i < 4; ++i) pos = line.find('|', pos) + 1;
    return pos == 0 ? "" : line.substr(pos);
  }
  testkit::EnvGuard env_;
};

TEST_F(HistoryLine, BuildsTheWorkedExample) { EXPECT_EQ(build_history_entry(worked_save()), kWorkedLine); }

TEST_F(HistoryLine, ParsesTheWorkedExample) {
  // The record lists raw and timestamp first, then domain and the type derived from it, then the
  // fields in line order. Numeric texts become floats (80 becomes 80.0), while run stays text
  // because it holds letters.
  const HistoryRecord rec = parse_history_line(kWorkedLine);
  EXPECT_THAT(shown(rec.to_mapping()), ElementsAre(std::string("raw: '") + kWorkedLine + "'",
                                      "timestamp: '2026-03-05T14:07:09.250000+00:00'", "domain: 'dynamics'",
                                      "type: 'simulated:dynamics'", "local: '2026-03-05T15:07:09.250000+01:00'",
                                      "tz: 'Europe/Berlin'", "peak_lateral_g: 0.912", "yaw_gain: 2450000.0",
                                      "overshoot_ratio: 0.0004", "solver: 'vd-sim'",
                                      "manoeuvre: 'double_lane_change'", "override_speed_kph: 80.0",
                                      "run: '9f2c4e1ab37d'"));
  // The offset here is +00:00, so the clock time equals the UTC time.
  EXPECT_EQ(history_sort_key(rec), clock(2026, 3, 5, 14, 7, 9, 250000));
}

// The form is chosen on the unrounded value. 999999.9999999 is below 1e6, so it is written in
// fixed form even though it rounds to 1000000.000000. 0.00099999 is below 0.001, so it takes an
// exponent. Zero keeps its sign, and nan and inf are written as words.
TEST(KpiNumberText, ChoosesFixedOrExponentOnTheValueBeforeRounding) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {
      {0.001, "0.001000"},          {0.00099999, "9.999900e-04"}, {1e6, "1.000000e+06"},
      {999999.9999999, "1000000.000000"}, {0.0, "0.000000"},  {-0.0, "-0.000000"},
      {std::nan(""), "nan"},        {INFINITY, "inf"},            {-INFINITY, "-inf"},
      {-0.0004, "-4.000000e-04"},   {1e100, "1.000000e+100"},     {80, "80.000000"},
  };
  for (const Case& c : cases) EXPECT_EQ(kpi_number_text(c.v), c.text) << c.v;
}

// KPIs are written only for names in kpi_order, and null or absent ones are skipped, which is why
// c is never written. A bool becomes 1 and numeric text is parsed. extra_meta values use Python
// text (None, False, shortest float). A parameter is written only when its override is exactly
// true. run takes the text after the last colon of a fingerprint that starts with lower-case
// "sha256:".
TEST_F(HistoryLine, WritesOnlyTheFieldsThatHaveSomethingToSay) {
  struct Case {
    HistoryLineInputs in;
    const char* tail;
  } cases[] = {
      {{.kpi_order = {"a", "b"}, .kpis = Mapping{{"a", nullptr}, {"c", 1.0}}}, ""},
      {{.kpi_order = {"a", "b", "c"}, .kpis = Mapping{{"a", true}, {"b", "1.5"}, {"c", 3}}},
       "a=1.000000|b=1.500000|c=3.000000"},
      {{.extra_meta = Mapping{{"note", nullptr}, {"n", 2}, {"r", 0.35}, {"f", false}}}, "note=None|n=2|r=0.35|f=False"},
      {{.parameters = Mapping{{"a", Mapping{{"value", 1}, {"default", 2}, {"override", false}}},
                              {"b", Mapping{{"value", 1}}},
                              {"c", Mapping{{"value", 1}, {"override", nullptr}}},
                              {"d", Mapping{{"value", 0.35}, {"override", true}}},
                              {"e", Mapping{{"value", 1e-05}, {"override", "yes"}}}}},
       "override_d=0.35|override_e=1e-05"},
      {{.solver = "cfd", .provenance = Mapping{{"fingerprint", "sha256:abc"}}}, "solver=cfd|run=abc"},
      {{.provenance = Mapping{{"fingerprint", "sha256:"}}}, "run="},
      {{.provenance = Mapping{{"fingerprint", "sha256:a:b"}}}, "run=b"},
      {{.provenance = Mapping{{"fingerprint", "SHA256:abcdef"}}}, ""},
      {{.provenance = Mapping{{"fingerprint", std::string(64, 'f')}}}, ""},
      {{.provenance = Mapping{{"fingerprint", 12}}}, ""},
      {{.provenance = Mapping{{"solver_image", "x"}}}, ""},
  };
  for (const Case& c : cases) {
    HistoryLineInputs in = c.in;
    // Fixed now and prefix let every case check the same start and compare only the tail.
    in.now = "T";
    in.history_prefix = "domain=aero";
    const std::string line = build_history_entry(in);
    EXPECT_TRUE(line.starts_with("T|domain=aero|local=")) << line;
    EXPECT_EQ(tail(line), c.tail) << line;
  }
}

// A pipe, CR, LF or U+2028 in any key or value becomes a space, so "v\r\n" ends in two spaces.
// Each injected "x=y" therefore stays inside its own field, and parsing finds no separate domain
// or run field.
TEST_F(HistoryLine, NoValueForgesAField) {
  HistoryLineInputs in{.now = "2026-03-05T14:07:09+00:00",
                       .ts = utc(2026, 3, 5, 14, 7, 9),
                       .history_prefix = "domain=aero",
                       .solver = "cfd|run=000000000000",
                       .extra_meta = Mapping{{"note", "a\nb|domain=thermal"}, {"k|x", "v\r\n"}},
                       .parameters = Mapping{{"p", Mapping{{"value", "1\u2028run=x"}, {"override", true}}}}};
  const std::string line = build_history_entry(in);
  EXPECT_EQ(tail(line), "solver=cfd run=000000000000|note=a b domain=thermal|k x=v  |override_p=1 run=x");
  const HistoryRecord rec = parse_history_line(line);
  EXPECT_EQ(rec.get("domain"), Value("aero"));
  EXPECT_EQ(rec.get("solver"), Value("cfd run=000000000000"));
  EXPECT_FALSE(rec.contains("run"));
}

// Text that does not parse as a number and a parameter without "value" raise ValueError. A list
// KPI and a parameter that is not a mapping raise TypeError.
TEST_F(HistoryLine, RefusesValuesThatAreNoNumbersAndBrokenSnapshots) {
  EXPECT_THROW(build_history_entry({.kpi_order = {"cd"}, .kpis = Mapping{{"cd", "fast"}}}), ValueError);
  EXPECT_THROW(build_history_entry({.kpi_order = {"cd"}, .kpis = Mapping{{"cd", List{1}}}}), TypeError);
  EXPECT_THROW(build_history_entry({.parameters = Mapping{{"p", Mapping{{"override", true}}}}}), ValueError);
  EXPECT_THROW(build_history_entry({.parameters = Mapping{{"p", 3}}}), TypeError);
}

// Keys are lower-cased, and a field without "=" is dropped. Values parse as numbers with Python
// float rules, so "2e10", "nan", "-inf" and " 1_0 " (10.0) become numbers, while "9f2c4e1ab37d"
// and "+05:30" stay text. domain and type fill each other: a domain alone gives "simulated:" +
// domain, a type gives the domain after that prefix or the whole type, and when both are given
// both are kept.
TEST(ParseHistoryLine, ReadsKeysValuesAndTheDomain) {
  struct Case {
    const char* line;
    std::vector<std::string> entries;  // after raw and timestamp
  } cases[] = {
      {"2026-01-01", {"domain: ''"}},
      {"", {"domain: ''"}},
      {"t|k=|Cd=0.016|junk|run=123456789012", {"k: ''", "cd: 0.016", "run: 123456789012.0", "domain: ''"}},
      {"t|run=2e10|pin=9f2c4e1ab37d|tz=+05:30|a=nan|b=-inf|c= 1_0 ",
       {"run: 20000000000.0", "pin: '9f2c4e1ab37d'", "tz: '+05:30'", "a: nan", "b: -inf", "c: 10.0", "domain: ''"}},
      {"t|domain=aero", {"domain: 'aero'", "type: 'simulated:aero'"}},
      {"t|type=simulated:aero", {"type: 'simulated:aero'", "domain: 'aero'"}},
      {"t|type=aero", {"type: 'aero'", "domain: 'aero'"}},
      {"t|DOMAIN=aero|type=cfd", {"domain: 'aero'", "type: 'cfd'"}},
      {"t|type=12", {"type: 12.0", "domain: '12.0'"}},
      {"t|Raw=x|TIMESTAMP=5", {"domain: ''"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> entries = shown(parse_history_line(c.line).to_mapping());
    // The first two entries are always raw and timestamp, so the cases list only what follows.
    ASSERT_GE(entries.size(), 2u);
    entries.erase(entries.begin(), entries.begin() + 2);
    EXPECT_EQ(entries, c.entries) << c.line;
  }
  // Field keys named raw or timestamp in any case overwrite those built entries in place. The
  // timestamp is then 5.0, and the sort key falls back to year 1.
  const HistoryRecord replaced = parse_history_line("t|Raw=x|TIMESTAMP=5");
  EXPECT_EQ(replaced.get("raw"), Value("x"));
  EXPECT_EQ(replaced.get("timestamp"), Value(5.0));
  EXPECT_EQ(history_sort_key(replaced), clock(1, 1, 1));
}

// A line of thousands of keys, some named again far apart and in other cases, reads as its
// fields set one after another into a mapping: a key keeps its first place and its last value.
TEST(ParseHistoryLine, ALineOfManyKeysKeepsEachKeysFirstPlaceAndLastValue) {
  std::string line = "2026-01-01";
  Mapping expected{{"raw", ""}, {"timestamp", "2026-01-01"}};
  // For example, i = 3 writes k1 = v3 over k1 = v1 in k1's first place, and i = 7 names k2 as
  // "K2", which is lower-cased back to k2.
  for (int i = 0; i < 20000; ++i) {
    const int k = i % 4 == 3 ? i / 3 : i;  // every fourth field names a key of the line's first third
    // Appended rather than "v" + std::to_string(i): GCC 12 at -O3 warns (-Wrestrict) on that
    // form's inlined insert at the front, wrongly.
    const std::string value = std::string("v").append(std::to_string(i)), key = std::string("k").append(std::to_string(k));
    line += i % 8 == 7 ? "|K" : "|k";
    line += std::to_string(k) + "=" + value;
    expected.set(Value(key), Value(value));
  }
  // Raw overwrites raw in place, and domain and its derived type are appended at the end.
  line += "|Raw=r|domain=d";
  expected.set(Value("raw"), Value("r"));
  expected.set(Value("domain"), Value("d"));
  expected.set(Value("type"), Value("simulated:d"));
  const std::vector<std::string> read = shown(parse_history_line(line).to_mapping()), want = shown(expected);
  ASSERT_EQ(read.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) ASSERT_EQ(read[i], want[i]) << "entry " << i;
}

// Its index views the names it stores: a copy would view the original's, a move keeps them.
TEST(HistoryKeysTable, IsNeverCopiedAndAMoveKeepsItsKeys) {
  EXPECT_FALSE(std::is_copy_constructible_v<HistoryKeys>);
  EXPECT_FALSE(std::is_copy_assignable_v<HistoryKeys>);
  // A key's id must survive the move, both for find and for name.
  HistoryKeys keys;
  const std::uint32_t cd = keys.id("cd");
  HistoryKeys moved(std::move(keys));
  EXPECT_EQ(moved.find("cd"), cd);
  EXPECT_EQ(moved.name(cd), "cd");
}

// Lines that share a table read as each alone does, whatever order they name their keys in.
TEST(HistoryKeysTable, LinesNamingTheirKeysInAnyOrderShareOneTable) {
  const char* const lines[] = {"t|a=1|b=2|c=3", "t|a=4|b=5|c=6", "t|c=7|a=8", "t|b=9|a=1|b=2|c=x",
                               "t|A=1|domain=d", "t|raw=r|a=2", "t|a=3|b=4|c=5", "t|type=z|d=1|a=0"};
  // One table filled by all eight lines must give the same records as a fresh table for each line.
  const auto keys = std::make_shared<HistoryKeys>();
  for (const char* line : lines)
    EXPECT_EQ(shown(parse_history_line(line, keys).to_mapping()), shown(parse_history_line(line).to_mapping())) << line;
  // The table also holds the four built-in keys, and "A" is stored under its lower-cased form.
  for (const char* key : {"raw", "timestamp", "domain", "type", "a", "b", "c", "d"})
    EXPECT_EQ(keys->name(keys->find(key).value()), key);
}

// An offset is ignored, so 17:30+01:00 keys at 17:30. Digits beyond the sixth fraction digit are
// cut (1234567 gives 123456). A basic time followed by "_extra" still reads, and month 13 or a
// word falls back to year 1. 2026-W10-4 is Thursday 5 March, and 2026W10 is that week's Monday, 2
// March.
TEST(HistorySortKey, ReadsTheClockTimeOfFieldOne) {
  struct Case {
    const char* timestamp;
    HistorySortKey key;
  } cases[] = {
      {"2026-04-10T17:30:00+01:00", clock(2026, 4, 10, 17, 30)},
      {"2026-04-10T17:00:00+00:00", clock(2026, 4, 10, 17)},
      {"2026-04-10 17:00:00.1234567Z", clock(2026, 4, 10, 17, 0, 0, 123456)},
      {"2026-04-10", clock(2026, 4, 10)},
      {"20260410T1730", clock(2026, 4, 10, 17, 30)},
      {"20260410T173000", clock(2026, 4, 10, 17, 30)},
      {"20260410T173000_extra", clock(2026, 4, 10, 17, 30)},
      {"20261310T000000", clock(1, 1, 1)},
      {"2026-W10-4T08", clock(2026, 3, 5, 8)},
      {"2026W10", clock(2026, 3, 2)},
      {"yesterday", clock(1, 1, 1)},
  };
  for (const Case& c : cases) EXPECT_EQ(history_sort_key(parse_history_line(c.timestamp)), c.key) << c.timestamp;
}

// ISO week 1 is the week holding 4 January. For 2026 that week starts Monday 29 December 2025 and
// its day 7 is 4 January. 2020 has a week 53 but 2025 does not. The form must be all basic or all
// extended, a fraction is allowed only on the last time part, and year 0, a bare year-month and a
// trailing T are refused.
TEST(IsoDatetime, AcceptsTheListedFormsOnly) {
  struct Case {
    const char* text;
    std::optional<HistorySortKey> at;
  } cases[] = {
      {"2026-03-05T14:07:09.250000+00:00", clock(2026, 3, 5, 14, 7, 9, 250000)},
      {"2026-03-05T14:07:09,5-03:30", clock(2026, 3, 5, 14, 7, 9, 500000)},
      {"20260305T140709+0530", clock(2026, 3, 5, 14, 7, 9)},
      {"2026-03-05 14", clock(2026, 3, 5, 14)},
      {"2026-W01", clock(2025, 12, 29)},
      {"2026-W01-7", clock(2026, 1, 4)},
      {"2020-W53", clock(2020, 12, 28)},
      {"2024-02-29", clock(2024, 2, 29)},
      {"2026-13-01", std::nullopt},
      {"2025-02-29", std::nullopt},
      {"2026-03-05T25:00", std::nullopt},
      {"2026-03-05T14:60", std::nullopt},
      {"2026-03-05T14:07:60", std::nullopt},
      {"2026-0305", std::nullopt},
      {"2025-W53", std::nullopt},
      {"2026-03-05T14:07.5", std::nullopt},
      {"2026-03-05T1407:09", std::nullopt},
      {"2026-03-05T14:07:09+25:00", std::nullopt},
      {"2026-03-05T", std::nullopt},
      {"0000-01-01", std::nullopt},
      {"2026-03", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_iso_datetime(c.text), c.at) << c.text;
}

// n3 and n5 have no readable date, take year 1 and come first in input order. Next come n2 and n6
// at 17:00, then n1 and n4 at 17:30. n1 (16:30 UTC) therefore sorts after n2 (17:00 UTC) because
// clock times are compared.
TEST(ParseHistory, SortsStablyWithUndatedLinesFirst) {
  const std::vector<HistoryRecord> sorted =
      parse_history(std::vector<std::string>{"2026-04-10T17:30:00+01:00|n=1", "2026-04-10T17:00:00+00:00|n=2", "undated|n=3",
                     "20260410T173000|n=4", "|n=5", "2026-04-10T17:00:00+00:00|n=6"});
  std::vector<double> order;
  for (const HistoryRecord& r : sorted) order.push_back(r.get("n").as_float());
  EXPECT_THAT(order, ElementsAre(3, 5, 2, 6, 1, 4));
}

class LoadHistory : public ::testing::Test {
 protected:
  static std::string prim_with_history(const std::vector<std::string>& lines, const std::string& specifier = "over") {
    std::string body = specifier + " \"car\"\n{\n";
    // No lines means no resultsHistory attribute at all, rather than an empty array.
    if (!lines.empty()) {
      body += "    string[] resultsHistory = [";
      for (std::size_t i = 0; i < lines.size(); ++i) body += (i ? ", \"" : "\"") + lines[i] + "\"";
      body += "]\n";
    }
    return body + "}";
  }
  fs::path root(const std::vector<std::string>& sublayers, const std::vector<std::string>& own_lines = {}) {
    return twin_.write("car/car.usda", usda(prim_with_history(own_lines, "def"), sublayers));
  }
  void layer(const std::string& name, const std::vector<std::string>& lines) {
    twin_.write("car/layers/" + name + ".usda", usda(prim_with_history(lines), {}, ""));
  }
  static std::vector<std::string> raw(const std::vector<HistoryRecord>& recs) {
    std::vector<std::string> out;
    for (const HistoryRecord& r : recs) out.push_back(r.get("raw").as_string());
    return out;
  }
  TwinFixture twin_;
};

// Only the prototype and benchmark lines are read, and design_intent and the root's own lines are
// ignored. The merged list is sorted stably by time, with prototype before benchmark, so at 1
// January p=2 precedes b=2.
TEST_F(LoadHistory, ReadsPrototypeThenBenchmarkSortedByTime) {
  layer("prototype", {"2026-01-03T00:00:00+00:00|p=1", "2026-01-01T00:00:00+00:00|p=2"});
  layer("benchmark", {"2026-01-02T00:00:00+00:00|b=1", "2026-01-01T00:00:00+00:00|b=2"});
  layer("design_intent", {"2020-01-01T00:00:00+00:00|d=1"});
  const fs::path r = root({"layers/prototype.usda", "layers/benchmark.usda", "layers/design_intent.usda"},
                          {"2020-01-01T00:00:00+00:00|root"});
  EXPECT_THAT(raw(load_product_history(r)),
              ElementsAre("2026-01-01T00:00:00+00:00|p=2", "2026-01-01T00:00:00+00:00|b=2",
                          "2026-01-02T00:00:00+00:00|b=1", "2026-01-03T00:00:00+00:00|p=1"));
}

// With no prototype or benchmark lines, the composed resultsHistory is used, taken here from
// design_intent through the sublayers, and for a flat twin from the root itself.
TEST_F(LoadHistory, FallsBackToTheComposedValueWhenNeitherLayerHoldsLines) {
  layer("prototype", {});
  layer("design_intent", {"2026-01-02T00:00:00+00:00|d=1"});
  const fs::path r = root({"layers/prototype.usda", "layers/design_intent.usda"});
  EXPECT_THAT(raw(load_product_history(r)), ElementsAre("2026-01-02T00:00:00+00:00|d=1"));

  const fs::path flat = root({}, {"2026-01-05T00:00:00+00:00|flat"});
  EXPECT_THAT(raw(load_product_history(flat)), ElementsAre("2026-01-05T00:00:00+00:00|flat"));
}

// The fallback is the product's record, so what fails its load fails the read; the layers'
// own lines need no record.
TEST_F(LoadHistory, TheFallbackFailsAsTheProductLoadFails) {
  // Byte 0xff makes this text invalid UTF-8, and the product load of the flat twin reads this file
  // for its design keys.
  twin_.write("car/layers/design_intent.usda", "double velmor:product:m = 1 # \xff\n");
  const fs::path flat = root({}, {"2026-01-05T00:00:00+00:00|flat"});
  EXPECT_THROW(load_product_history(flat), ValueError);

  // Here prototype holds a line, so the product record is never loaded and the same bad file
  // raises nothing.
  layer("prototype", {"2026-01-03T00:00:00+00:00|p=1"});
  const fs::path layered = root({"layers/prototype.usda"});
  EXPECT_THAT(raw(load_product_history(layered)), ElementsAre("2026-01-03T00:00:00+00:00|p=1"));
}

// A listed benchmark file that does not exist adds nothing and causes no fallback to the root's
// line.
TEST_F(LoadHistory, AMissingBenchmarkLeavesThePrototypeLines) {
  layer("prototype", {"2026-01-03T00:00:00+00:00|p=1"});
  const fs::path r = root({"layers/prototype.usda", "layers/benchmark.usda"}, {"2026-01-01T00:00:00+00:00|root"});
  EXPECT_THAT(raw(load_product_history(r)), ElementsAre("2026-01-03T00:00:00+00:00|p=1"));
}

TEST_F(LoadHistory, ATwinWithoutHistoryHasNone) {
  EXPECT_TRUE(load_product_history(root({})).empty());
  EXPECT_TRUE(load_product_history(twin_.write("x/x.usda", usda("def \"x\"\n{\n}", {}, ""))).empty());
}

}  // namespace
}  // namespace velmor::product_twin
