// One twin written and read from many threads and from separate processes at once: no crash,
// no history line lost, no read of half a save.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/twin_write_testing.hpp"
#include "support/lock_waits.hpp"
#include "support/testkit.hpp"
#include "velmor/core/product_twin.hpp"
#include "velmor/core/releases/freeze.hpp"
#include "velmor/support/errors.hpp"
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
    for (const HistoryRecord& r : load_product_history(root)) out.insert(r.get("cd").as_float());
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

// Each save waits its turn behind the others, however long the line: none gives up.
TEST_F(TwinProcessTest, FourProcessesSavingIntoOneTwinKeepEveryLine) {
  constexpr int kProcesses = 4, kSaves = 40;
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

// Another process saves while threads here read and freeze, overlapping one another: each
// read and each freeze shows at least every save that process had finished before it began.
TEST_F(TwinProcessTest, ReadsAndFreezesInThreadsShowEverySaveAnotherProcessFinishedBeforeThem) {
  constexpr int kSaves = 40, kFirst = 100, kReaders = 4;
  const std::unique_ptr<process::Stream> saver =
      process::Stream::start({testkit::tool_path("twin_saver"), data_dir().string(), root.string(),
                              std::to_string(kFirst), std::to_string(kSaves), "tell"},
                             process::Channel::pipe);
  std::atomic<int> saved{0};  // saves the other process has finished, as it told
  std::atomic<bool> saving{true};
  std::string told;
  std::thread listener([&] {
    std::string line;
    for (std::string more; !(more = saver->read_some()).empty();) {
      told += more;
      for (const char c : more) {
        if (c != '\n') {
          line += c;
          continue;
        }
        if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) saved = std::stoi(line);
        line.clear();
      }
    }
    saving = false;
  });
  std::atomic<int> checked{0}, stale{0};
  std::mutex first_stale_mutex;
  std::string first_stale;
  const auto check = [&](bool fresh, const std::string& what) {
    ++checked;
    if (fresh) return;
    ++stale;
    const std::lock_guard<std::mutex> lock(first_stale_mutex);
    if (first_stale.empty()) first_stale = what;
  };
  // Save i (from 0) writes cd = kFirst + i and a history line; before them the twin held cd 1
  // and two lines.
  const auto shows = [&](const char* what, int saves, double cd, std::size_t lines) {
    const double least = saves == 0 ? 1.0 : kFirst + saves - 1.0;
    check(cd >= least && lines >= 2 + static_cast<std::size_t>(saves),
          std::string(what) + " begun after save " + std::to_string(saves) + " showed cd " + std::to_string(cd) +
              " and " + std::to_string(lines) + " lines");
  };
  std::vector<std::thread> threads;
  for (int r = 0; r < kReaders; ++r)
    threads.emplace_back([&] {
      while (saving) {
        const int before = saved;
        const double cd = load_product(root).find(Value("cd"))->as_float();
        shows("a load and history read", before, cd, load_product_history(root).size());
      }
    });
  threads.emplace_back([&] {
    for (int n = 0; saving; ++n) {
      const int before = saved;
      const releases::FreezeResult r = releases::freeze_release(root, std::string("f").append(std::to_string(n)));
      ASSERT_TRUE(r.ok()) << r.error;
      const usd::Prim release = usd::Stage::OpenDetached(r.path)->GetDefaultPrim();
      const std::optional<double> cd = release.GetAttribute("velmor:current:cd").Get().GetDouble();
      shows("a freeze", before, cd.value_or(0), 2 + before);
    }
  });
  listener.join();
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(saver->wait(), 0) << told;
  EXPECT_EQ(saved.load(), kSaves) << told;
  EXPECT_EQ(stale.load(), 0) << " of " << checked << " reads and freezes; the first: " << first_stale;
  EXPECT_GT(checked.load(), kReaders);
}

// A save waiting for another process's write holds back none of this process's reads.
TEST_F(TwinProcessTest, ReadsAndFreezesGoOnWhileASaveWaitsForAnotherProcess) {
  home_.env().set("VELMOR_LOCK_WAIT_SECONDS", "600");  // the save waits for as long as the reads take
  testkit::FileLockedElsewhere other(files::lock_file_beside(fs::canonical(root)));
  std::future<void> saving = testkit::start_until_blocked([&] { save_results(root, 2, 1); });
  std::future<bool> reading = std::async(std::launch::async, [&] {
    return load_product(root).size() > 0 && load_product_history(root).size() == 2 &&
           releases::freeze_release(root, "1").ok();
  });
  const bool read_meanwhile = reading.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  const bool saved_meanwhile = saving.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  other.release();
  saving.get();
  EXPECT_TRUE(read_meanwhile) << "the reads waited for the other process";
  EXPECT_TRUE(reading.get());
  EXPECT_FALSE(saved_meanwhile);
  EXPECT_EQ(history_cds(), (std::multiset<double>{0.31, 1, 2}));
}

// Every file under `dir` and its content.
std::map<fs::path, std::string> files_under(const fs::path& dir) {
  std::map<fs::path, std::string> out;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out[e.path()] = files::read(e.path());
  return out;
}

// Another process holds the twin's lock file and never lets go (as `flock <file> sleep` would,
// or a saver stopped mid-save): each writer of the twin gives up after the bound, naming the
// lock file, and writes nothing; once the holder has gone, the next save goes through.
TEST_F(TwinProcessTest, EveryWriterBehindAHolderThatNeverLetsGoGivesUpAndWritesNothing) {
  home_.env().set("VELMOR_LOCK_WAIT_SECONDS", "0.1");
  const fs::path lock_file = files::lock_file_beside(fs::canonical(root));
  const std::map<fs::path, std::string> before = files_under(root.parent_path());
  const std::pair<const char*, std::function<void()>> writes[] = {
      {"a results save", [&] { save_results(root, 2, 1); }},
      {"a design-intent save",
       [&] { write_domain_results(root, "aero", Mapping{{"cd", 0.3}}, {.solver = "cfd", .save_target = "design_intent"}); }},
      {"a baseline", [&] { tag_baseline(root, "aero", Mapping{{"cd", 0.3}}); }},
      {"history trimmed", [&] { clean_history(root, 30); }},
      {"the layer order put right", [&] { ensure_canonical_layer_order(root); }},
      {"a peer layer", [&] { import_layer_weaker(root, "acme", usda("over \"car\"\n{\n}", {}, "")); }},
      {"peer history", [&] { import_history_entries(root, {"2026-01-05T10:00:00+00:00|domain=aero|cd=0.2"}); }},
  };
  testkit::FileLockedElsewhere other(lock_file);
  for (const auto& [what, write] : writes) {
    SCOPED_TRACE(what);
    std::future<void> writing = std::async(std::launch::async, write);
    if (writing.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      other.release();
      FAIL() << "still waiting for the holder after a minute";
    }
    EXPECT_THAT([&] { writing.get(); }, ::testing::ThrowsMessage<Error>(::testing::HasSubstr("'" + lock_file.string() + "'")));
  }
  EXPECT_EQ(files_under(root.parent_path()), before);
  other.release();
  save_results(root, 2, 1);
  EXPECT_EQ(history_cds(), (std::multiset<double>{0.31, 1, 2}));
}

// The hidden temporaries of the library's writers in `dir`.
std::vector<fs::path> temporaries(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().find(".tmp-") != std::string::npos) out.push_back(it->path());
  return out;
}

// Runs `argv` and kills it (SIGKILL) the moment one of its temporaries shows in `dir`, until a
// kill leaves one behind (a kill may come just after the rename): whether one did. Returns once
// no process holds the temporaries' locks: a child that the writer was starting (a freeze's
// git) holds them until it has started its program.
bool killed_mid_write(const process::Argv& argv, const fs::path& dir) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    const std::unique_ptr<process::Stream> child = process::Stream::start(argv, process::Channel::pipe);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (temporaries(dir).empty() && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
    child->kill();
    child->wait();
    const std::vector<fs::path> left = temporaries(dir);
    for (const fs::path& temp : left) {
      const int fd = ::open(temp.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      ::flock(fd, LOCK_EX);  // waits for the holders to let go
      ::close(fd);
    }
    if (!left.empty()) return true;
  }
  return false;
}

// The prototype layer's one history line and `count` more, so that a save takes a while.
void grow_history(const fs::path& root, int count) {
  const fs::path prototype = root.parent_path() / "layers/prototype.usda";
  std::string text = files::read(prototype);
  const std::string line = "\"2026-01-05T10:00:00+00:00|domain=aero|tz=UTC|cd=0.310000|solver=cfd\"";
  std::string more;
  for (int i = 0; i < count; ++i) more += ", " + line;
  const std::size_t end = text.find("\"]", text.find("resultsHistory"));
  text.insert(end + 1, more);
  files::replace_atomically(prototype, text);
}

// A save and a freeze killed mid-write leave their temporaries in layers/ and releases/; the
// twin's next write, whichever file it writes, clears both folders.
TEST_F(TwinProcessTest, ASaveAndAFreezeKilledMidWriteLeaveNothingOnceTheNextWriteRan) {
  grow_history(root, 20000);
  const fs::path layers = root.parent_path() / "layers", releases = root.parent_path() / "releases";
  fs::create_directories(releases);
  const std::string tool = testkit::tool_path("twin_saver");
  const std::function<void()> next_writes[] = {[&] { save_results(root, 1, 1); },
                                               [&] { EXPECT_TRUE(releases::freeze_release(root, "next").ok()); }};
  for (const std::function<void()>& next_write : next_writes) {
    ASSERT_TRUE(killed_mid_write({tool, data_dir().string(), root.string(), "100", "1000000"}, layers));
    ASSERT_TRUE(killed_mid_write({tool, data_dir().string(), root.string(), "1", "1000000", "freeze"}, releases));
    next_write();
    EXPECT_EQ(temporaries(layers), std::vector<fs::path>{});
    EXPECT_EQ(temporaries(releases), std::vector<fs::path>{});
  }
}

// What killed writers left in every folder of the twin goes with its next write, whichever
// layer that write saves; a folder that is not the twin's is left alone.
class TwinTemporaries : public TwinConcurrency {};

TEST_F(TwinTemporaries, EachWriteOfTheTwinClearsTheTemporariesOfEveryFolderOfIt) {
  const fs::path dir = root.parent_path();
  const fs::path planted[] = {dir / ".car.usda.tmp-0123456789abcdef",
                              dir / "layers" / ".benchmark.usda.tmp-0123456789abcdef",
                              dir / "releases" / ".1.0.usda.tmp-0123456789abcdef"};
  const fs::path elsewhere = dir / "notes" / ".n.txt.tmp-0123456789abcdef";
  const std::pair<const char*, std::function<void()>> writes[] = {
      {"results into layers/prototype.usda", [&] { save_results(root, 2, 1); }},
      {"a baseline", [&] { EXPECT_TRUE(tag_baseline(root, "aero", Mapping{{"cd", 0.3}})); }},
      {"a freeze", [&] { EXPECT_TRUE(releases::freeze_release(root, "1.1").ok()); }},
      {"history trimmed", [&] { clean_history(root, 30); }},
  };
  for (const auto& [what, write] : writes) {
    SCOPED_TRACE(what);
    for (const fs::path& p : {planted[0], planted[1], planted[2], elsewhere}) {
      fs::create_directories(p.parent_path());
      files::replace_atomically_via(p, p.parent_path() / "staging", "left by a killed writer");
    }
    write();
    for (const fs::path& p : planted) EXPECT_FALSE(fs::exists(p)) << p;
    EXPECT_TRUE(fs::exists(elsewhere));
  }
}

TEST_F(TwinProcessTest, ATemporaryThatALiveProcessWritesIsNeverRemoved) {
  const fs::path layers = root.parent_path() / "layers", releases = root.parent_path() / "releases";
  fs::create_directories(releases);
  const std::unique_ptr<process::Stream> holder = process::Stream::start(
      {testkit::tool_path("twin_saver"), "hold", (layers / "peer.usda").string(), (releases / "9.usda").string()},
      process::Channel::pipe);
  std::string printed;
  while (std::count(printed.begin(), printed.end(), '\n') < 2) {
    const std::string more = holder->read_some();
    ASSERT_FALSE(more.empty()) << printed;
    printed += more;
  }
  std::vector<fs::path> held;
  std::istringstream lines(printed);
  for (std::string line; std::getline(lines, line);) held.push_back(line);

  save_results(root, 1, 1);
  EXPECT_TRUE(releases::freeze_release(root, "1").ok());
  for (const fs::path& temp : held) EXPECT_TRUE(fs::exists(temp)) << temp;

  holder->kill();
  holder->wait();
  save_results(root, 2, 1);
  EXPECT_TRUE(releases::freeze_release(root, "2").ok());
  EXPECT_EQ(temporaries(layers), std::vector<fs::path>{});
  EXPECT_EQ(temporaries(releases), std::vector<fs::path>{});
}

}  // namespace
}  // namespace velmor::product_twin
