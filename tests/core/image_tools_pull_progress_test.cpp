#include "velmor/core/image_tools/pull_progress.hpp"

#include <gtest/gtest.h>

using namespace velmor::image_tools;
using detail::LayerProgress;
using detail::pull_percent;

namespace {

using Percents = std::vector<std::optional<double>>;

Percents feed_all(LayerProgress& p, const std::vector<std::string>& lines) {
  Percents out;
  for (const auto& l : lines) out.push_back(p.feed(l));
  return out;
}

LayerProgress planned(std::int64_t count, std::int64_t bytes, std::set<std::string> ids) {
  return LayerProgress(LayerPlan{count, bytes, std::move(ids)});
}

const std::optional<double> none;

TEST(PullProgressTest, PercentOfALineThatNamesNoLayer) {
  struct Case {
    std::string line;
    std::optional<double> want;
  } cases[] = {
      {"Downloading 47%", 47.0},
      {"12.5% done, 3MB/4MB", 12.5},                  // a percent wins over a byte pair
      {"1234%", 100.0},                               // the leftmost match is "234%"
      {"3MB/4MB", 75.0},
      {"1.5 KB / 3 KB", 50.0},
      {"5MB/0B", none},                               // a total of 0
      {"8MB/4MB", 100.0},                             // done beyond total
      {"3kB/4kB", none},                              // lower-case k is no unit
      {"2GB/4GB and 1MB/2MB", 50.0},
      {"\u0663MB/\u0666MB", 50.0},                    // digits of any script
      {"no progress here", none},
      {std::string(400, '9') + "B/1B", 100.0},         // an amount beyond any float is infinite
      {"1B/" + std::string(400, '9') + "B", 0.0},
      {std::string(400, '9') + "B/" + std::string(400, '9') + "B", 100.0},  // both infinite: still a number
  };
  for (const auto& c : cases) EXPECT_EQ(pull_percent(c.line), c.want) << c.line;
}

TEST(PullProgressTest, WithAPlanThePercentIsBytesOverThePlannedSize) {
  auto p = planned(7, 700'000'000, {"aaaaaaaaaaaa", "bbbbbbbbbbbb"});
  EXPECT_EQ(p.feed("aaaaaaaaaaaa: Downloading  35MB/70MB"), 5.0);
  EXPECT_EQ(p.feed("aaaaaaaaaaaa: Download complete"), 10.0);
  EXPECT_EQ(p.layers(), std::make_pair(std::int64_t{1}, std::optional<std::int64_t>(7)));
  // A line that names no layer can raise it; the next layer line brings back the byte ratio.
  EXPECT_EQ(p.feed("Status: 100%"), 100.0);
  EXPECT_EQ(p.feed("bbbbbbbbbbbb: Waiting"), 10.0);
}

TEST(PullProgressTest, CachedLayersAddNoBytesAndAreNotCounted) {
  auto p = planned(4, 400'000'000, {"l1", "l2", "l3", "l4"});
  Percents got = feed_all(p, {"l1: Already exists", "l2: Already exists", "l3: Downloading 100MB/100MB",
                              "l4: Downloading 100MB/100MB", "l3: Pull complete", "l4: Pull complete"});
  EXPECT_EQ(got, (Percents{0.0, 0.0, 25.0, 50.0, 50.0, 50.0}));
  EXPECT_EQ(p.layers().first, 2);

  auto present = planned(2, 10, {"l1", "l2"});
  EXPECT_EQ(feed_all(present, {"l1: Already exists", "l2: Already exists"}), (Percents{0.0, 0.0}));
  EXPECT_EQ(present.layers(), std::make_pair(std::int64_t{0}, std::optional<std::int64_t>(2)));
  LayerProgress unplanned(std::nullopt);
  EXPECT_EQ(feed_all(unplanned, {"l1: Already exists", "l2: Already exists"}), (Percents{none, none}));
}

TEST(PullProgressTest, LayerCountKeepsToThePlansOwnLayers) {
  std::set<std::string> ids;
  for (int i = 0; i < 17; ++i) ids.insert("id" + std::to_string(i));
  auto p = planned(17, 1000, ids);
  for (int i = 0; i < 17; ++i) p.feed("id" + std::to_string(i) + ": Pull complete");
  p.feed("config: Download complete");  // the image configuration is not a layer
  EXPECT_EQ(p.layers().first, 17);

  // Without ids every completed id counts, but never beyond the planned count.
  auto no_ids = planned(17, 1000, {});
  for (int i = 0; i < 18; ++i) no_ids.feed("id" + std::to_string(i) + ": Pull complete");
  EXPECT_EQ(no_ids.layers(), std::make_pair(std::int64_t{17}, std::optional<std::int64_t>(17)));

  LayerProgress unplanned(std::nullopt);
  unplanned.feed("a: Pull complete");
  unplanned.feed("b: Download complete");
  EXPECT_EQ(unplanned.layers(), std::make_pair(std::int64_t{2}, std::optional<std::int64_t>()));
  // A layer count of 0 is no plan; a size of 0 gives a count but no planned percent.
  LayerProgress zero_count(0, 100, {});
  EXPECT_EQ(zero_count.layers().second, std::nullopt);
  LayerProgress zero_bytes(3, 0, {});
  EXPECT_EQ(zero_bytes.layers().second, 3);
  EXPECT_EQ(zero_bytes.feed("a: Downloading 5MB/10MB"), 50.0);
  EXPECT_EQ(zero_bytes.feed("Status: 100%"), 99.0);
}

TEST(PullProgressTest, WithoutAPlanTheNumberStaysHonest) {
  LayerProgress p(std::nullopt);
  EXPECT_EQ(feed_all(p, {"A: Downloading 50MB/100MB", "B: Downloading 1MB/100MB", "A: Downloading 60MB/100MB",
                         "A: Downloading 55MB/100MB"}),
            (Percents{50.0, 25.5, 30.5, 30.5}));  // a new layer steps it down; nothing else does

  LayerProgress one(std::nullopt);
  EXPECT_EQ(feed_all(one, {"A: Downloading 5MB/10MB", "A: Download complete"}), (Percents{50.0, none}));

  LayerProgress two(std::nullopt);
  EXPECT_EQ(feed_all(two, {"A: Downloading 5MB/10MB", "B: Downloading 5MB/10MB", "A: Pull complete",
                           "B: Pull complete"}),
            (Percents{50.0, 50.0, 75.0, 99.0}));

  LayerProgress plain(std::nullopt);
  EXPECT_EQ(feed_all(plain, {"47%", "30%", "100%"}), (Percents{47.0, 47.0, 99.0}));
}

TEST(PullProgressTest, WithAPlanEveryLayerLineGivesThePercentOfEveryLayersBytes) {
  // Docker names the image configuration beside the planned layers.
  auto p = planned(1, 100'000'000, {"a"});
  EXPECT_EQ(feed_all(p, {"x: Downloading 50MB/100MB", "a: Downloading 25MB/100MB", "config: Pull complete"}),
            (Percents{50.0, 75.0, 75.0}));
  EXPECT_EQ(p.layers(), std::make_pair(std::int64_t{0}, std::optional<std::int64_t>(1)));

  // Past the bound on ids the plan does not name, a line changes nothing and gives the percent
  // as it stands; the plan's own layers are always kept.
  auto crowded = planned(1, 100'000'000, {"a"});
  for (std::size_t i = 0; i < detail::kMaxOtherLayers; ++i) crowded.feed("id" + std::to_string(i) + ": Downloading 0B/1B");
  EXPECT_EQ(feed_all(crowded, {"late: Downloading 50MB/100MB", "a: Downloading 25MB/100MB", "late: Pull complete"}),
            (Percents{0.0, 25.0, 25.0}));
  LayerProgress unplanned(std::nullopt);
  for (std::size_t i = 0; i <= detail::kMaxOtherLayers; ++i) unplanned.feed("id" + std::to_string(i) + ": Pull complete");
  EXPECT_EQ(unplanned.layers().first, static_cast<std::int64_t>(detail::kMaxOtherLayers));
}

TEST(PullProgressTest, ThePercentIsComputedAsWrittenToItsLastDigit) {
  // 100 x done / total, in that order (100 x (1 / 3) would end in ...329).
  EXPECT_EQ(planned(1, 3, {}).feed("a: Downloading 1B/3B"), 33.333333333333336);
  EXPECT_EQ(pull_percent("1B/3B"), 33.333333333333336);
  // Byte counts as written, not rounded to whole bytes.
  EXPECT_EQ(planned(1, 3, {}).feed("a: Downloading 0.1B/1B"), 3.3333333333333335);
  // Done bytes summed in the order the layers first showed a byte pair (a line without one
  // makes no entry), totals likewise.
  auto p = planned(3, 700'000'000, {});
  EXPECT_EQ(feed_all(p, {"c: Waiting", "a: Downloading 66.24MB/70MB", "b: Downloading 4.14MB/70MB",
                         "c: Downloading 4.51MB/70MB"}).back(),
            10.698571428571427);
  LayerProgress unplanned(std::nullopt);
  EXPECT_EQ(feed_all(unplanned, {"a: Downloading 66.49MB/98.83MB", "b: Downloading 2.09MB/55.72MB",
                                 "c: Downloading 1.20MB/35.87MB"})
                .back(),
            36.64531036655813);
}

TEST(PullProgressTest, ByteCountsOfAnySizeGiveANumberFrom0To100) {
  const std::string huge = std::string(400, '9') + "B";
  const std::vector<std::string> lines = {"a: Downloading " + huge + "/" + huge, "b: Downloading 1B/" + huge,
                                          "c: Downloading " + huge + "/1B", "a: Pull complete"};
  for (const std::optional<LayerPlan>& plan : {std::optional<LayerPlan>(), std::optional(LayerPlan{2, 10, {}})}) {
    LayerProgress p(plan);
    for (const std::string& line : lines) {
      const std::optional<double> pct = p.feed(line);
      EXPECT_TRUE(!pct || (*pct >= 0 && *pct <= 100)) << line << ": " << pct.value_or(-1);
    }
  }
}

TEST(PullProgressTest, LayerLinesNeedTheExactStatusWords) {
  auto p = planned(2, 200'000'000, {});
  struct Case {
    std::string line;
    std::optional<double> want;
  } cases[] = {
      {"a: downloading 50MB/100MB", 50.0},     // not a layer line: a plain percent, which only raises
      {"a: Downloading 10MB/100MB", 5.0},      // a layer line: replaced by the byte ratio
      {"a:Downloading 90MB/100MB", 90.0},      // no white space after the colon: a plain line
      {"a: Extracting 2kB/100MB", 5.0},        // lower-case k: no pair; the aggregate stands
      {"a\xC2\xA0: Downloading 1MB/1MB", 100.0},  // white space before the colon: a plain line
      {"b:\xE3\x80\x80Verifying 20MB/100MB", 15.0},  // any Unicode white space after the colon
  };
  for (const auto& c : cases) EXPECT_EQ(p.feed(c.line), c.want) << c.line;
}

}  // namespace
