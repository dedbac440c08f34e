// A certification check's own work, the model aside: building the one request for a large
// release and a long regulation (aim: under 100 ms for 10,000 composed attributes, four layers of
// 2,500 and 1 MB of text), and reading a long answer (aim: under 50 ms for 1 MB of 2,000
// findings). Both should grow linearly.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "velmor/core/certification.hpp"

namespace {

using namespace velmor;

// Answers at once, so that a check times only the request's building and the answer's reading.
class InstantModel : public platform::LLMClient {
 public:
  platform::LLMResponse chat(const List& messages, const List&) override {
    benchmark::DoNotOptimize(messages.data());
    return {R"({"findings": []})", {}};
  }
};

releases::ReleaseSnapshot release(int64_t composed) {
  releases::ReleaseSnapshot s;
  s.metadata.path = "/products/car/releases/1.0.usda";
  s.metadata.metadata = releases::ReleaseMetadata{.version = "1.0", .timestamp = "2026-03-05T14:00:00+00:00",
                                                  .source = "products/car/car.usda",
                                                  .validation_summary = "aero: 2/2 gates pass \u00b7 dynamics: not run",
                                                  .layers = {"design_intent", "prototype", "manufacturing", "benchmark"}};
  for (int64_t i = 0; i < composed; ++i)  // not in key order
    s.attributes.set("velmor:current:kpi_" + std::to_string(i * 7919 % composed), 0.1 * static_cast<double>(i));
  for (const char* layer : {"design_intent", "prototype", "manufacturing", "benchmark"}) {
    Mapping values;
    for (int64_t i = 0; i < composed / 4; ++i) values.set("velmor:target:kpi_" + std::to_string(i), List{1.5, "units"});
    s.layer_attributes.set(layer, std::move(values));
  }
  return s;
}

std::string regulation(size_t bytes) {
  std::string text;
  for (int i = 0; text.size() < bytes; ++i)
    text += "R" + std::to_string(i) + ": the drag coefficient shall not exceed 0.30 at 120 km/h \u00b1 2 km/h.\n";
  return text;
}

void BM_CheckRequest(benchmark::State& state) {
  const releases::ReleaseSnapshot r = release(state.range(0));
  const std::string text = regulation(static_cast<size_t>(state.range(0)) * 100);
  auto model = std::make_shared<InstantModel>();
  for (auto _ : state) benchmark::DoNotOptimize(certification::check_release(r, text, model));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_CheckRequest)->RangeMultiplier(10)->Range(100, 10000)->Complexity(benchmark::oN)->Unit(benchmark::kMillisecond);

void BM_ReadAnswer(benchmark::State& state) {
  std::string answer = "Here are the findings.\n```json\n{\"findings\": [";
  for (int64_t i = 0; i < state.range(0); ++i) {
    answer += (i ? ",\n" : "") + std::string(R"({"requirement": "R)") + std::to_string(i) +
              R"(: the vehicle shall carry a homologated drag measurement taken in a certified tunnel at the reference speed",
   "verdict": ")" + (i % 3 ? "met" : "Pass") +
              R"(", "evidence": "velmor:current:cd = 0.287 in the composed values; the design intent target is 0.29 with a tolerance of 0.01 and the prototype layer agrees with it; the benchmark layer holds no drag value, so nothing there contradicts the composed value, and the release notes name the tunnel campaign of March", "confidence": "medium"})";
  }
  answer += "]}\n```";
  for (auto _ : state) benchmark::DoNotOptimize(certification::_parse(answer));
  state.counters["bytes"] = static_cast<double>(answer.size());
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ReadAnswer)->RangeMultiplier(10)->Range(20, 2000)->Complexity(benchmark::oN)->Unit(benchmark::kMillisecond);

}  // namespace
