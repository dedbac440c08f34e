// Cleaning a twin's results history: the trim by duplicates and age against a fixed clock, the
// wipe, and where the cleaning happens.
#include "velmor/core/product_twin/history_clean.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "core/twin_write_testing.hpp"
#include "velmor/support/errors.hpp"

namespace velmor::product_twin {
namespace {

using namespace std::chrono;
using namespace testing;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::ThrowsMessage;

// 2026-04-15T03:00:00Z
const run_files::Instant kClock = sys_days(year{2026} / 4 / 15) + hours(3);

// Each twin() call rewrites both the prototype layer and the root, so a loop can start every case
// from the same lines.
class HistoryClean : public TwinWriteTest {
 protected:
  // car/car.usda over layers/prototype.usda, whose spec of /car holds `lines` and `more`.
  fs::path twin(const std::vector<std::string>& lines, const std::string& more = "") {
    std::string history;
    // Quoting each line with pytext::quote lets any text, non-ASCII digits included, become one
    // element of the string array.
    for (const std::string& line : lines) history += (history.empty() ? "" : ", ") + pytext::quote(line);
    write("car/layers/prototype.usda",
          usda("over \"car\"\n{\n    string[] resultsHistory = [" + history + "]\n" + more + "}", {}, ""));
    // The root authors cd 0.5 itself, so the wipe test can check that the root's value survives
    // the clean.
    return write("car/car.usda", usda("def \"car\"\n{\n    double velmor:current:cd = 0.5\n}", {"layers/prototype.usda"}));
  }
  std::vector<std::string> kept() const {
    std::vector<std::string> out;
    // Reads the prototype layer file directly, not the composed stage, so only what the clean
    // wrote there is seen.
    const Value lines = layer_value(products() / "car/layers/prototype.usda", "resultsHistory");
    for (const Value& v : lines.as_list()) out.push_back(v.as_string());
    return out;
  }
};

// Builds the expected CleanSummary value: an ok status, the line counts before and after, the two
// removal counts and whether the prototype was cleared.
Value summary(std::int64_t before, std::int64_t after, std::int64_t dupes, std::int64_t old, bool cleared) {
  return Mapping{{"status", "ok"},           {"before", before},  {"after", after}, {"duplicates_removed", dupes},
                 {"old_removed", old}, {"prototype_cleared", cleared}};
}

TEST_F(HistoryClean, TrimWorkedExample) {
  const std::vector<std::string> lines = {
      "2026-01-14T23:59:59+00:00|domain=aero|cd=0.300000", "2026-01-15T00:00:01+00:00|domain=aero|cd=0.310000",
      "2026-01-15T00:00:01+00:00|domain=aero|cd=0.310000", "20251201T101500|type=aero|cd=0.320000",
      "manual note|cd=0.330000"};
  fs::path root = twin(lines);
  // Worked: there are 5 lines, and the exact repeat of the second line is 1 duplicate. The line
  // dated just before the 90-day cutoff and the compact-dated line go as old, which makes 2. The
  // undated note stays, so 5 - 1 - 2 leaves 2.
  EXPECT_EQ(clean_history(root, 90, kClock).to_value(), summary(5, 2, 1, 2, false));
  EXPECT_THAT(kept(), ElementsAre(lines[1], lines[4]));
  expect_reads(products() / "car/layers/prototype.usda");
  // The same trim on the same day removes nothing more.
  EXPECT_EQ(clean_history(root, 90, kClock).to_value(), summary(2, 2, 0, 0, false));
  EXPECT_THAT(twin_records(), IsEmpty());
}

TEST_F(HistoryClean, TrimKeepsWhatIsDatedOnOrAfterTheCutoff) {
  const std::vector<std::string> lines = {
      "2026-04-16T00:00:00+00:00|a",  // tomorrow
      "2026-04-15T00:00:00+00:00|b",  // today
      "2026-04-14T23:00:00+00:00|c",  // yesterday
      "20260408T000000|d",            // a week ago, compact form
      "2026-01-15|e",                 // 90 days ago
      "2026-01-14|f",                 // 91 days ago
      "2026-4-05T00:00:00+00:00|g",   // one-digit month: undated
      "12345678|h",                   // eight digits: dated 1234-56-78
      "\u0662\u0660\u0662\u0666-\u0660\u0661-\u0661\u0660|i",  // Arabic-Indic digits: after every ASCII date
  };
  // Worked: with 7 days the compact line dated exactly a week back stays while the 90-day line
  // goes. A negative keep_days moves the cutoff past the clock. The one-digit-month line and the
  // Arabic-Indic line survive every case, and the eight-digit line dated year 1234 goes in each.
  struct Case {
    std::int64_t keep_days;
    std::vector<int> kept;
  } cases[] = {
      {90, {0, 1, 2, 3, 4, 6, 8}},
      {7, {0, 1, 2, 3, 6, 8}},
      {1, {0, 1, 2, 6, 8}},
      {-1, {0, 6, 8}},  // the cutoff is tomorrow
      {-100000, {6, 8}},
  };
  // The twin is rebuilt each time because the previous clean rewrote the layer.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keep_days);
    fs::path root = twin(lines);
    std::vector<std::string> expected;
    for (int i : c.kept) expected.push_back(lines[i]);
    CleanSummary s = clean_history(root, c.keep_days, kClock);
    EXPECT_THAT(kept(), ElementsAreArray(expected));
    // No line repeats here, so age alone accounts for every dropped line.
    EXPECT_EQ(s.old_removed, static_cast<std::int64_t>(lines.size() - expected.size()));
  }
}

TEST_F(HistoryClean, DuplicatesAreExactTextAndGoBeforeAge) {
  fs::path root = twin({"x|1", "x|1 ", "X|1", "x|1", "2020-01-01|old", "x|1", "2020-01-01|old"});
  // Worked: "x|1" repeats twice and the 2020 line once, giving 3 duplicates. The remaining 2020
  // line is older than 30 days, giving 1 old. 7 - 3 - 1 leaves 3, and the trailing-space and
  // upper-case variants count as distinct.
  EXPECT_EQ(clean_history(root, 30, kClock).to_value(), summary(7, 3, 3, 1, false));
  EXPECT_THAT(kept(), ElementsAre("x|1", "x|1 ", "X|1"));
}

TEST_F(HistoryClean, LineDates) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"2026-03-05T14:07:09.250000+00:00|domain=aero", "2026-03-05"},
      {"20251201T101500|type=aero", "2025-12-01"},
      {"2026-13-45", "2026-13-45"},
      {"12345678", "1234-56-78"},
      {"1234567", std::nullopt},
      {"2026-4-05", std::nullopt},
      {"2026/03/05", std::nullopt},
      {"", std::nullopt},
      {"\xff\xfe", std::nullopt},
      {"\u0661\u0662\u0663\u0664\u0665\u0666\u0667\u0668", "\u0661\u0662\u0663\u0664-\u0665\u0666-\u0667\u0668"},
  };
  // Month and day are not range-checked, so 13-45 and 56-78 pass through. A non-eight-digit
  // compact form, slashes or invalid UTF-8 give no date, and Arabic-Indic digits are reshaped like
  // ASCII ones.
  for (const auto& [line, date] : cases) EXPECT_EQ(history_line_date(line), date) << line;
}

TEST_F(HistoryClean, WipeResetsValuesMetadataAndProvenanceOfThisLayerOnly) {
  std::vector<std::string> lines;
  // Gives twelve lines dated within the days before the clock's day, so a keep_days of 0 removes
  // them all.
  for (int i = 0; i < 12; ++i) lines.push_back("2026-04-0" + std::to_string(1 + i % 9) + "|run=" + std::to_string(i));
  fs::path root = twin(lines, R"(    custom double velmor:current:cd = 0.29
    string velmor:current:label = "fast"
    string velmor:current:last_updated = "yesterday"
    string lastUpdated = "2026-04-01T00:00:00+00:00"
    string simulationStatus = "COMPLETE"
    string velmor:provenance:cd = "simulated:cfd"
    string velmor:run:note = "n"
    double velmor:target:cd = 0.3
    double target_cd_min = 0.27
    string velmor:target_src:cd = "img-a"
    double velmor:product:mass = 1500
    bool velmor:aiAuthored = 1
    string[] velmor:baseline:history = ["2026-04-01T00:00:00+00:00|domain=aero: cd=0.2900"]
)");
  // With the cutoff at the clock's own day, all 12 lines go as old and the prototype layer is
  // wiped, so prototype_cleared is true.
  EXPECT_EQ(clean_history(root, 0, kClock).to_value(), summary(12, 0, 0, 12, true));
  // The wipe blanks the current values, provenance, run notes and lastUpdated, and sets the status
  // to CLEAN. Targets, product values, target sources, aiAuthored, the baseline history and
  // velmor:current:last_updated keep their values.
  EXPECT_EQ(files::read(products() / "car/layers/prototype.usda"), usda(R"(over "car"
{
    string lastUpdated = ""
    string[] resultsHistory = []
    string simulationStatus = "CLEAN"
    double target_cd_min = 0.27
    bool velmor:aiAuthored = 1
    string[] velmor:baseline:history = ["2026-04-01T00:00:00+00:00|domain=aero: cd=0.2900"]
    custom double velmor:current:cd = 0
    string velmor:current:label = ""
    string velmor:current:last_updated = "yesterday"
    double velmor:product:mass = 1500
    string velmor:provenance:cd = ""
    string velmor:run:note = ""
    double velmor:target:cd = 0.3
    string velmor:target_src:cd = "img-a"
})", {}, "") + "\n");
  // The value the root layer authors is untouched.
  EXPECT_EQ(layer_value(root, "velmor:current:cd"), Value(0.5));
}

TEST_F(HistoryClean, CreatesAnEmptyHistoryWhereThereIsNone) {
  // Both keep_days values author an empty resultsHistory, but only 0 reports the prototype as
  // cleared, even with no line removed.
  for (std::int64_t keep_days : {30, 0}) {
    write("car/layers/prototype.usda", usda("over \"car\"\n{\n}", {}, ""));
    fs::path root = write("car/car.usda", usda("def \"car\"\n{\n}", {"layers/prototype.usda"}));
    EXPECT_EQ(clean_history(root, keep_days, kClock).to_value(), summary(0, 0, 0, 0, keep_days == 0));
    EXPECT_EQ(files::read(products() / "car/layers/prototype.usda"),
              usda("over \"car\"\n{\n    string[] resultsHistory = []\n}", {}, "") + "\n");
  }
}

TEST_F(HistoryClean, WhichLayerIsCleaned) {
  // A flat twin is cleaned in its root layer.
  fs::path flat = write("flat/flat.usda", usda("def \"car\"\n{\n    string[] resultsHistory = [\"a\", \"a\"]\n}"));
  // In the flat twin the repeated "a" is a duplicate, so one line is left.
  EXPECT_EQ(clean_history(flat, 30, kClock).after, 1);

  // A prototype layer without the product's spec answers the error record; the root is not tried.
  fs::path root = write("car/car.usda", usda("def \"Car\"\n{\n    string[] resultsHistory = [\"a\", \"a\"]\n}",
                                             {"layers/prototype.usda"}, "Car"));
  write("car/layers/prototype.usda", usda("over \"Other\"\n{\n}", {}, ""));
  const auto before = files_below(products());
  // This failure comes back as a status record rather than an exception.
  EXPECT_EQ(clean_history(root, 0, kClock).to_value(), Value(Mapping{{"status", "error"}, {"error", "Prim /Car not found"}}));

  // A listed prototype layer that is missing is an error, never the root instead.
  fs::remove(products() / "car/layers/prototype.usda");
  // A missing listed layer throws instead of falling back to the root's own history.
  EXPECT_THROW(clean_history(root, 30, kClock), FileNotFoundError);
  auto after = files_below(products());
  // Putting the deleted file back into the snapshot makes the comparison show that neither refusal
  // wrote or created anything else, the root included.
  after["car/layers/prototype.usda"] = before.at("car/layers/prototype.usda");
  EXPECT_EQ(after, before);
}

TEST_F(HistoryClean, RefusalsLeaveTheLayerAsItWas) {
  fs::path root = twin({"2020-01-01|a"}, "    double3 velmor:current:v = (1, 2, 3)\n");
  const std::string text = files::read(products() / "car/layers/prototype.usda");
  // The double3 current attribute makes the wipe throw before anything is written.
  EXPECT_THROW(clean_history(root, 0, kClock), usd::Error);  // refuses both 0.0 and ""
  EXPECT_THAT([&] { clean_history(root, 800'000, kClock); },
              ThrowsMessage<ValueError>("keep_days 800000 puts the cutoff date outside the years 1 to 9999"));
  // The most negative keep_days is refused in the same way, with a ValueError.
  EXPECT_THROW(clean_history(root, std::numeric_limits<std::int64_t>::min(), kClock), ValueError);
  // All three refusals leave the layer's text unchanged, byte for byte.
  EXPECT_EQ(files::read(products() / "car/layers/prototype.usda"), text);
}

}  // namespace
}  // namespace velmor::product_twin
