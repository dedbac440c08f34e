// The run record file: its layout against a golden file, what is counted and left out, the
// skips (a twin in a folder the caller cannot write among them), and a record path reached
// twice, one call after the other and from two threads at once.
#include "velmor/core/run_record.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "core/twin_write_testing.hpp"
#include "support/testkit.hpp"
#include "velmor/platform/run_store.hpp"
#include "velmor/platform/schema.hpp"
#include "velmor/usd/stage.hpp"

namespace velmor::run_files {
namespace {

using namespace product_twin::testing;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class RunRecord : public TwinWriteTest {
 protected:
  void SetUp() override {
    TwinWriteTest::SetUp();
    root = car();
  }

  // Replaces the run store and the KPI extraction with recording versions of the defaults.
  platform::Services recording_services() {
    platform::Services s = solver::testing::data_dir_services(data_dir());
    s.run_dir = [this](const fs::path& product_dir, const std::string& solver, const std::string& timestamp) {
      run_dir_calls.push_back(product_dir.string() + " " + solver + " " + timestamp);
      fs::path dir = product_dir / "simulation_runs" / solver / timestamp;
      fs::create_directories(dir);
      return dir;
    };
    s.extract_kpis = [this](const Value& result, const Value& spec) {
      kpi_specs.push_back(spec);
      Mapping kpis;
      for (const auto& [key, entry] : spec.as_mapping())
        if (const Value* v = result.find(key)) kpis.set(key, *v);
      return kpis;
    };
    return s;
  }

  // Every entry below `dir`, by path relative to it; lock files and hidden names included.
  static std::set<std::string> entries_below(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) out.insert(fs::relative(e.path(), dir).string());
    return out;
  }

  Value record_attr(const RunWriteResult& r, const std::string& name) const {
    return layer_value(*r.layer, name, "/car/SimulationRuns/" + r.run_id);
  }

  fs::path root;
  std::vector<std::string> run_dir_calls;
  std::vector<Value> kpi_specs;
};

TEST_F(RunRecord, WritesEveryScalarResultKpisProvenanceParametersAndAssumptions) {
  const Mapping result{{"status", "success"},
                       {"cd", 0.31},
                       {"cl", 0.05},
                       {"converged", true},
                       {"timesteps_run", 1200},
                       {"cells", List{1, 2}},
                       {"provenance", Mapping{{"a", 1}}},
                       {"error", Value()},
                       {"bad key", 1},
                       {"peak_memory_bytes", 5'000'000'000LL},
                       {"huge", Value::integer("123456789012345678901234567890")},
                       {"wall_clock_seconds", 12.5},
                       {"solver", "cfd-result"}};
  RunRecordOptions o{.provenance = run_provenance(),
                     .assumptions = Mapping{{"air_density", Mapping{{"value", 1.225}, {"unit", "kg/m3"}}},
                                            {"turbulence", Mapping{{"value", "k-omega"}, {"unit", ""}}},
                                            {"skipped", 5}},
                     .parameters = Mapping{{"speed", Mapping{{"value", 80}, {"override", true}}}},
                     .timestamp = kAt};
  RunWriteResult r = write_run_record(root, result, "aero", "cfd", o);

  const fs::path file = products() / "car/simulation_runs/cfd/20260305T140709250000/result.usda";
  // 8 result values (no list, mapping, null, blank key or 30-digit integer), 2 KPIs, 13
  // provenance entries (geometry is null), 1 parameter snapshot.
  EXPECT_EQ(r.to_value(), Value(Mapping{{"status", "written"},
                                        {"layer", file.string()},
                                        {"run_id", "run_20260305T140709250000"},
                                        {"attributes_written", 8 + 2 + 13 + 1}}));
  solver::testing::expect_golden("run_record.usda", files::read(file));
  expect_reads(file);
  // The record is not part of the twin.
  EXPECT_THAT(usd::Stage::Open(root.string())->GetLayerStack(), ::testing::SizeIs(4));
}

TEST_F(RunRecord, SkipsWithoutTouchingTheRunStore) {
  platform::ScopedServices scope(recording_services());
  fs::path nameless = write("nameless/nameless.usda", usda("def \"car\"\n{\n}", {}, ""));
  // The path is reported in its plain form: no "." components, no doubled separators.
  RunWriteResult missing = write_run_record(products() / "nowhere/.//nowhere.usda", Mapping{}, "aero", "cfd");
  EXPECT_EQ(missing.to_value(), Value(Mapping{{"status", "skipped"},
                                              {"reason", "root USD not found: " + (products() / "nowhere/nowhere.usda").string()},
                                              {"layer", Value()},
                                              {"run_id", ""},
                                              {"attributes_written", 0}}));
  EXPECT_EQ(write_run_record(nameless, Mapping{}, "aero", "cfd").reason, "root stage has no defaultPrim");
  EXPECT_THAT(run_dir_calls, IsEmpty());
}

TEST_F(RunRecord, SameRecordPathKeepsOnlyTheLastRecord) {
  platform::ScopedServices scope(recording_services());
  RunWriteResult first = write_run_record(root, Mapping{{"cd", 0.3}, {"first_only", 1}}, "aero", "cfd",
                                          {.provenance = Mapping{{"fingerprint", "sha256:aa"}}, .timestamp = kAt, .run_id = "run_a"});
  RunWriteResult second = write_run_record(root, Mapping{{"cd", 0.4}}, "aero", "cfd", {.timestamp = kAt, .run_id = "run_b"});
  ASSERT_EQ(first.layer, second.layer);
  EXPECT_EQ(second.attributes_written, 2);  // cd as a result and as a KPI
  auto layer = usd::Layer::FindOrOpen(*second.layer);
  EXPECT_FALSE(layer->GetPrimAtPath(usd::Path("/car/SimulationRuns/run_a")));
  EXPECT_EQ(record_attr(second, "velmor:run:cd"), Value(0.4));
  EXPECT_EQ(record_attr(second, "velmor:kpi:cd"), Value(0.4));
  const std::string text = files::read(*second.layer);
  EXPECT_EQ(text.find("first_only"), std::string::npos);
  EXPECT_EQ(text.find("provenance"), std::string::npos);
  EXPECT_EQ(text.find("defaultPrim"), std::string::npos);
  // The directory is named from the timestamp, whatever the run id.
  EXPECT_THAT(run_dir_calls, ElementsAre((products() / "car").string() + " cfd 20260305T140709250000",
                                         (products() / "car").string() + " cfd 20260305T140709250000"));
}

// The twin's folder refuses the caller's files, and so does the run directory (it lies below a
// regular file, which no one can write into, root included): the twin still reads, the record
// is skipped, and nothing appears beside the twin.
TEST_F(RunRecord, ATwinInAReadOnlyFolderIsSkippedWhenItsRecordCannotBeMade) {
  const fs::path not_a_directory = write("not-a-directory", "");
  platform::Services s = solver::testing::data_dir_services(data_dir());
  s.run_dir = [&](const fs::path&, const std::string& solver, const std::string& timestamp) {
    return not_a_directory / solver / timestamp;
  };
  platform::ScopedServices scope(s);
  const fs::path folder = root.parent_path();
  const std::set<std::string> before = entries_below(folder);
  fs::permissions(folder, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write, fs::perm_options::remove);
  std::optional<RunWriteResult> r;
  try {
    r = write_run_record(root, Mapping{{"cd", 0.3}}, "aero", "cfd", {.timestamp = kAt});
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
  }
  fs::permissions(folder, fs::perms::owner_write, fs::perm_options::add);
  ASSERT_TRUE(r);
  const fs::path record = not_a_directory / "cfd/20260305T140709250000/result.usda";
  EXPECT_EQ(r->to_value(), Value(Mapping{{"status", "skipped"},
                                         {"reason", "cannot open/create layer " + record.string() +
                                                        ": cannot create a temporary file beside '" + record.string() +
                                                        "': Not a directory"},
                                         {"layer", Value()},
                                         {"run_id", "run_20260305T140709250000"},
                                         {"attributes_written", 0}}));
  EXPECT_EQ(entries_below(folder), before);
}

TEST_F(RunRecord, CurrentTimeNamesTheRunAndItsDirectory) {
  platform::ScopedServices scope(recording_services());
  RunWriteResult r = write_run_record(root, Mapping{}, "aero", "cfd");
  EXPECT_TRUE(testkit::has_shape(r.run_id, "run_########T############")) << r.run_id;
  ASSERT_EQ(run_dir_calls.size(), 1u);
  EXPECT_EQ(run_dir_calls[0], (products() / "car").string() + " cfd " + r.run_id.substr(4));
  EXPECT_TRUE(record_attr(r, "velmor:run:timestamp").as_string().ends_with("+00:00"));
  EXPECT_EQ(r.attributes_written, 0);
}

TEST_F(RunRecord, EmptySectionsWriteNothing) {
  platform::ScopedServices scope(recording_services());
  RunWriteResult r = write_run_record(root, Mapping{{"lap_s", 80.5}}, "thermal", "cfd",
                                      {.provenance = Mapping{{"a", Value()}, {"b", List{}}, {"c", Mapping{}}},
                                       .parameters = Mapping{},
                                       .timestamp = kAt});
  EXPECT_EQ(r.attributes_written, 1);
  // A domain without a schema still asks for KPIs, with an empty KPI list.
  EXPECT_THAT(kpi_specs, ElementsAre(Value(Mapping{})));
  const std::string text = files::read(*r.layer);
  for (const char* absent : {"velmor:kpi:", "velmor:run:provenance", "velmor:run:parameters", "assumptions"})
    EXPECT_EQ(text.find(absent), std::string::npos) << absent;
}

// Both threads reach one record path and so one layer object: each write is whole, none is
// mistaken for a layer that cannot be made, and the file holds the record of one of them.
TEST_F(RunRecord, RacingThreadsWritingOneRecordPathEachWriteAWholeRecord) {
  constexpr int kWrites = 20;
  std::vector<RunWriteResult> results[2];
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kWrites; ++i) {
        const std::string run_id = "run_" + std::to_string(t) + "_" + std::to_string(i);
        try {
          results[t].push_back(write_run_record(root, Mapping{{"cd", 0.3}, {"writer", t}}, "aero", "cfd",
                                                {.provenance = run_provenance(), .timestamp = kAt, .run_id = run_id}));
        } catch (const std::exception& e) {
          results[t].push_back({.status = "raised", .reason = e.what()});
        }
      }
    });
  for (std::thread& t : threads) t.join();
  for (const auto& written : results)
    for (const RunWriteResult& r : written) {
      EXPECT_EQ(r.status, "written") << r.reason;
      EXPECT_EQ(r.attributes_written, 2 + 1 + 13);
    }
  ASSERT_TRUE(results[0].front().layer);
  const fs::path file = *results[0].front().layer;
  auto layer = usd::Layer::FindOrOpen(file.string());
  const usd::PrimSpecHandle runs = layer->GetPrimAtPath(usd::Path("/car/SimulationRuns"));
  ASSERT_TRUE(runs);
  ASSERT_EQ(runs->GetNameChildren().size(), 1u);
  const usd::PrimSpecHandle run = runs->GetNameChildren().front();
  EXPECT_THAT(run->GetName(), ::testing::AnyOf(results[0].back().run_id, results[1].back().run_id));
  EXPECT_EQ(run->GetProperties().size(), 5u + 2 + 1 + 13);  // metadata, results, KPI, provenance
  expect_reads(file);
}

TEST_F(RunRecord, FailureLeavesTheEarlierRecord) {
  RunWriteResult first = write_run_record(root, Mapping{{"cd", 0.3}}, "aero", "cfd", {.timestamp = kAt});
  const std::string text = files::read(*first.layer);
  EXPECT_THROW(write_run_record(root, Mapping{{"cd", 0.3}}, "aero", "cfd", {.timestamp = kAt, .run_id = "not a name"}),
               usd::Error);
  EXPECT_THROW(write_run_record(root, Mapping{{"cd", "abc"}}, "aero", "cfd", {.timestamp = kAt}), ValueError);
  EXPECT_EQ(files::read(*first.layer), text);
}

}  // namespace
}  // namespace velmor::run_files
