// Reading JSON into a Value, shape by shape, beside nlohmann's own parse of the same text (into
// its std::map document, no callback) in the same run. Aims: every shape within 1.5 times
// nlohmann's time, and the same cost per byte at 1 MiB as at 4 MiB (linear in the size, however
// the text is shaped), also within an allowance as the MCP endpoint reads. Keys chosen to
// collide under an unkeyed hash (std::hash of the text, alike in its low 19 bits up to a spread
// of 1024, as an outsider finds them by trial) cost what ordinary keys cost, in JSON and in YAML,
// where integer keys an unkeyed hash piles up as well (multiples of 2^19; integers beyond 64 bits
// that round to one double) cost what ordinary keys cost too. Also: writing a mapping of 80,000
// keys, and hashing an integer key beyond 64 bits (about a cycle per digit).
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "velmor/support/json_reader.hpp"
#include "velmor/support/json_text.hpp"
#include "velmor/support/yaml.hpp"

namespace {

using namespace velmor;

enum Shape : int64_t { kKeys, kEmptyObjects, kEmptyLists, kNumbers, kTexts, kDeep, kCollidingKeys };

// The i-th key whose std::hash shares its low 19 bits, up to a spread of 1024, with the others:
// one run of slots in every index of up to 2^19 slots hashed so (enough for 4 MiB of keys).
const std::string& colliding_key(std::size_t i) {
  static std::vector<std::string> keys;
  static std::string candidate = "k0000000000";
  constexpr std::uint64_t kLowBits = (std::uint64_t{1} << 19) - 1, kSpread = 1024;
  while (keys.size() <= i) {
    for (std::size_t d = candidate.size() - 1; candidate[d]++ == '9'; --d) candidate[d] = '0';
    if ((std::hash<std::string_view>{}(candidate) & kLowBits) < kSpread) keys.push_back(candidate);
  }
  return keys[i];
}

// One element of a top-level container; `i` makes keys distinct.
std::string element(Shape shape, std::size_t i) {
  switch (shape) {
    case kKeys: return "\"key" + std::to_string(i) + "\":0";
    case kEmptyObjects: return "{}";
    case kEmptyLists: return "[]";
    case kNumbers: {
      static const char* const kForms[] = {"0", "-12345", "3.25", "1e-7", "18446744073709551615"};
      return kForms[i % 5];
    }
    case kTexts: return "\"solver run \\\"cfd\\\" \\u00e9t\\u00e9 " + std::to_string(i % 1000) + "\"";
    case kDeep: return std::string(kMaxJsonDepth - 1, '[') + std::string(kMaxJsonDepth - 1, ']');
    case kCollidingKeys: return "\"" + colliding_key(i) + "\":0";
  }
  return "null";
}

// About `bytes` of JSON: one top-level object (keys) or list holding elements of the shape.
std::string document(Shape shape, std::size_t bytes) {
  const bool object = shape == kKeys || shape == kCollidingKeys;
  std::string text(1, object ? '{' : '[');
  for (std::size_t i = 0; text.size() < bytes; ++i) {
    if (i > 0) text += ',';
    text += element(shape, i);
  }
  text += object ? '}' : ']';
  return text;
}

void shapes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"shape", "MiB"});
  for (int64_t shape = kKeys; shape <= kCollidingKeys; ++shape)
    for (int64_t mib : {1, 4}) b->Args({shape, mib});
  b->Unit(benchmark::kMillisecond);
}

void BM_ParseJson(benchmark::State& state) {
  const std::string text = document(static_cast<Shape>(state.range(0)), static_cast<std::size_t>(state.range(1)) << 20);
  for (auto _ : state) benchmark::DoNotOptimize(Value::parse_json(text));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ParseJson)->Apply(shapes);

// As the MCP endpoint reads a body: within an allowance, here one that grants everything.
void BM_ParseJsonWithinAllowance(benchmark::State& state) {
  const std::string text = document(static_cast<Shape>(state.range(0)), static_cast<std::size_t>(state.range(1)) << 20);
  const JsonAllowance ample = [](std::size_t) { return true; };
  for (auto _ : state) benchmark::DoNotOptimize(Value::parse_json(text, ample));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ParseJsonWithinAllowance)->Apply(shapes);

void BM_NlohmannParse(benchmark::State& state) {
  const std::string text = document(static_cast<Shape>(state.range(0)), static_cast<std::size_t>(state.range(1)) << 20);
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_NlohmannParse)->Apply(shapes);

enum YamlKeys : int64_t { kYamlOrdinary, kYamlCollidingTexts, kYamlMultiples, kYamlBigIntegers };

std::string yaml_key(YamlKeys kind, std::size_t i) {
  switch (kind) {
    case kYamlOrdinary: return "ordinary" + std::to_string(i);
    case kYamlCollidingTexts: return colliding_key(i);
    case kYamlMultiples: return std::to_string(i << 19);
    case kYamlBigIntegers: return "1" + std::string(24, '0') + std::to_string(1'000'000 + i);
  }
  return "";
}

// A mapping of 200,000 keys of one kind, read from YAML.
void BM_LoadYamlKeys(benchmark::State& state) {
  constexpr std::size_t kKeys = 200'000;
  std::string text;
  for (std::size_t i = 0; i < kKeys; ++i) text.append(yaml_key(static_cast<YamlKeys>(state.range(0)), i)).append(": 0\n");
  for (auto _ : state) benchmark::DoNotOptimize(yaml::load(text));
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kKeys));
}
BENCHMARK(BM_LoadYamlKeys)->ArgName("keys")->DenseRange(kYamlOrdinary, kYamlBigIntegers)->Unit(benchmark::kMillisecond);

// Through the document (writer 0), and as the wire's text straight from the record (writer 1).
void BM_WriteManyKeys(benchmark::State& state) {
  Mapping keys;
  for (int64_t i = 0; i < state.range(0); ++i) keys.set("key" + std::to_string(i), i);
  const Value v(std::move(keys));
  for (auto _ : state) benchmark::DoNotOptimize(state.range(1) == 0 ? v.to_json().dump() : json_text(v));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_WriteManyKeys)->ArgNames({"keys", "writer"})->Args({80'000, 0})->Args({80'000, 1})->Unit(benchmark::kMillisecond);

// A mapping key's hash for an integer beyond 64 bits of as many digits as the argument: 20 (just
// past them), 309 (as long as the largest double) and 4,932 (as long as the largest long double).
void BM_HashBigIntegerKey(benchmark::State& state) {
  const Value key = Value::integer("9" + std::string(static_cast<std::size_t>(state.range(0)) - 1, '7'));
  for (auto _ : state) benchmark::DoNotOptimize(key.key_hash());
}
BENCHMARK(BM_HashBigIntegerKey)->Arg(20)->Arg(309)->Arg(4932);

}  // namespace
