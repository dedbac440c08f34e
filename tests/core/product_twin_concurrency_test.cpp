// One twin written and read from many threads and from separate processes at once: no crash,
// no history line lost, no read of half a save.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "core/twin_write_testing.hpp"
#include "support/testkit.hpp"
#include "velmor/core/product_twin.hpp"
#include "velmor/support/process.hpp"

namespace velmor::product_twin {
namespace {

using namespace testing;

// Save i writes cd = cl = first + i, so a reader can tell a whole save from half of one.
void save_results(const fs::path& root, int first, int count) {
  for (int i = 0; i < count; ++i) {
    const double v = first + i;
    write_domain_results(root, "aero", Mapping{{"cd", v}, {"cl", v}}, {.solver = "cfd"});
  }
}

class TwinConcurrency : public TwinWriteTest {
 protected:
  void SetUp() override {
    TwinWriteTest::SetUp();
    root = car();
    save_results(root, 1, 1);  // cd and cl agree from here on
  }

  // The cd of every history line.
  std::multiset<double> history_cds() const {
    std::multiset<double> out;
    for (const HistoryRecord& r : load_product_history(root)) out.insert(r.find(Value("cd"))->as_float());
    return out;
  }

  // The fixture's line, the first save's, then `writers` times `saves` values from 100 * (w + 1).
  static std::multiset<double> expected(int writers, int saves) {
    std::multiset<double> out{0.31, 1};
    for (int w = 0; w < writers; ++w)
      for (int i = 0; i < saves; ++i) out.insert(100 * (w + 1) + i);
    return out;
  }

  fs::path root;
};

class TwinThreadTest : public TwinConcurrency {};
class TwinProcessTest : public TwinConcurrency {};

// Reverses the root's sublayer order as another writer would, then puts it back.
void reverse_and_reorder(const fs::path& root) {
  {
    const TwinLock lock = lock_twin_exclusive(root);
    usd::LayerHandle layer = usd::Layer::FindOrOpen(root.string());
    layer->Reload();
    std::vector<std::string> paths = layer->GetSubLayerPaths();
    std::reverse(paths.begin(), paths.end());
    layer->SetSubLayerPaths(paths);
    layer->Save();
  }
  EXPECT_TRUE(ensure_canonical_layer_order(root));
}

TEST_F(TwinThreadTest, SaversReadersAndAReordererLoseNoLineAndSeeOnlyWholeSaves) {
  constexpr int kWriters = 8, kSaves = 10;
  std::atomic<int> writing{kWriters}, reads{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w)
    threads.emplace_back([&, w] {
      save_results(root, 100 * (w + 1), kSaves);
      --writing;
    });
  for (int r = 0; r < 2; ++r)
    threads.emplace_back([&] {
      std::size_t lines = 0;
      while (writing > 0) {
        const ProductSpec spec = load_product(root);
        EXPECT_EQ(*spec.find(Value("cd")), *spec.find(Value("cl")));
        const std::size_t now = load_product_history(root).size();
        EXPECT_GE(now, lines) << "a line once read is never lost";
        lines = now;
        ++reads;
      }
    });
  threads.emplace_back([&] {
    while (writing > 0) reverse_and_reorder(root);
  });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(history_cds(), expected(kWriters, kSaves));
  EXPECT_GT(reads.load(), 0);
  expect_reads(root.parent_path() / "layers/prototype.usda");
}

TEST_F(TwinProcessTest, TwoProcessesSavingIntoOneTwinKeepEveryLine) {
  constexpr int kProcesses = 2, kSaves = 40;
  std::vector<process::Result> results(kProcesses);
  std::vector<std::thread> threads;
  for (int p = 0; p < kProcesses; ++p)
    threads.emplace_back([&, p] {
      results[p] = process::run({testkit::tool_path("twin_saver"), data_dir().string(), root.string(),
                                 std::to_string(100 * (p + 1)), std::to_string(kSaves)},
                                {.timeout = std::chrono::seconds(600)});
    });
  for (std::thread& t : threads) t.join();
  for (const process::Result& r : results) EXPECT_EQ(r.returncode, 0) << r.err;
  EXPECT_EQ(history_cds(), expected(kProcesses, kSaves));
}

}  // namespace
}  // namespace velmor::product_twin
