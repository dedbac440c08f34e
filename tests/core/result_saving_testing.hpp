#pragma once
// A private world for the save path's tests: the twin-write tests' registry and temporary
// home, a recording MCP client installed as platform::Services::mcp_client, the console's lines
// caught in a string, and products made from a path and a record (the files need not exist).
//
//   class X : public SaveTest {};
//   TEST_F(X, Y) {
//     replies() = {Mapping{{"status", "error"}, {"error", "disk full"}}};   // then "ok" for the rest
//     bool saved = result_saving::prompt_save_usd(product(), {.results = results});
//     EXPECT_EQ(console_out, "\n  │ Saving results ...\n  │ ⚠ Save failed (aero): disk full\n");
//     EXPECT_EQ(sent(), (std::vector<std::string>{"results aero", "design_intent aero"}));
//   }
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/twin_write_testing.hpp"
#include "velmor/core/product_model.hpp"
#include "velmor/core/result_saving.hpp"
#include "velmor/core/server_config.hpp"
#include "velmor/platform/mcp_client.hpp"
#include "velmor/platform/services.hpp"
#include "velmor/support/errors.hpp"

namespace velmor::result_saving::testing {

namespace fs = std::filesystem;

// The request as a record, its fields in order, "save" first ("results" or "design_intent").
inline Value request_value(const platform::ResultSaveRequest& q) {
  return Mapping{{"save", "results"},         {"product_name", q.product_name}, {"domain", q.domain},
                 {"kpis", q.kpis},            {"solver", q.solver},             {"provenance", q.provenance},
                 {"assumptions", q.assumptions}, {"extra_meta", q.extra_meta}, {"save_target", q.save_target},
                 {"tag_baseline", q.tag_baseline}, {"converged", q.converged},  {"gates", q.gates},
                 {"run_id", q.run_id}};
}
inline Value request_value(const platform::TargetSaveRequest& q) {
  return Mapping{{"save", "design_intent"}, {"product_name", q.product_name}, {"domain", q.domain},
                 {"kpis", q.kpis},          {"solver", q.solver},             {"provenance", q.provenance},
                 {"save_target", q.save_target}, {"only_missing_targets", q.only_missing_targets}};
}

// What the recording clients saw, and the replies they give: the next scripted one, else "ok"
// (with `written` = the number of KPIs sent, for a design-intent save).
struct Recorder {
  int clients_made = 0;
  std::vector<Value> requests;
  std::deque<std::optional<Mapping>> replies;

  std::optional<Mapping> answer(Value request, Mapping otherwise) {
    requests.push_back(std::move(request));
    if (replies.empty()) return otherwise;
    std::optional<Mapping> reply = std::move(replies.front());
    replies.pop_front();
    return reply;
  }
};

class RecordingClient : public platform::SolverMCPClient {
 public:
  explicit RecordingClient(Recorder& recorder) : recorder_(recorder) { ++recorder_.clients_made; }
  std::optional<Mapping> simulate(const platform::SimulateRequest&) override {
    throw RuntimeError("the save path never runs a solver");
  }
  std::optional<Mapping> save_results(const platform::ResultSaveRequest& q) override {
    return recorder_.answer(request_value(q), Mapping{{"status", "ok"}});
  }
  std::optional<Mapping> save_results(const platform::TargetSaveRequest& q) override {
    return recorder_.answer(request_value(q),
                            Mapping{{"status", "ok"}, {"written", static_cast<int64_t>(q.kpis.size())}});
  }

 private:
  Recorder& recorder_;
};

class SaveTest : public product_twin::testing::TwinWriteTest {
 protected:
  SaveTest()
      : client_services_([this] {
          platform::Services s = solver::testing::data_dir_services(data_dir());
          s.mcp_client = [this] { return std::make_unique<RecordingClient>(recorder_); };
          return s;
        }()),
        sink_({.write = [this](std::string_view line) { console_out += line; }}) {
    server_config::server_config.cache_clear();
  }
  ~SaveTest() override { server_config::server_config.cache_clear(); }

  // The target-refresh policy of the settings record from now on.
  void set_policy(const std::string& word) {
    home_.env().set("VELMOR_TARGET_REFRESH", word);
    server_config::server_config.cache_clear();
  }

  // products/<dir>/<file> (not written) with `record`.
  product_model::ProductModel product(Mapping record = {}, const std::string& rel = "car/car.usda") const {
    return product_model::ProductModel(products() / rel, std::move(record));
  }

  // Forgets the requests, replies, clients and console lines so far.
  void reset() {
    recorder_ = Recorder{};
    console_out.clear();
  }

  // "<save> <domain>" of every request, in order.
  std::vector<std::string> sent() const {
    std::vector<std::string> out;
    for (const Value& r : recorder_.requests)
      out.push_back(r.get("save").as_string() + " " + r.get("domain").as_string());
    return out;
  }
  const std::vector<Value>& requests() const { return recorder_.requests; }
  int clients_made() const { return recorder_.clients_made; }
  std::deque<std::optional<Mapping>>& replies() { return recorder_.replies; }

  std::string console_out;  // the console's lines, as written

 private:
  Recorder recorder_;
  platform::ScopedServices client_services_;
  console::ScopedSink sink_;
};

}  // namespace velmor::result_saving::testing
