// A `reorder` statement applied to a list of names (usd::ApplyListOrdering, as a layer's
// `reorder nameChildren` is applied), 20,000 names ordered back to front: ordinary names, and
// names chosen so that std::hash gives every one of them the same value, as an outsider makes
// them by running libstdc++'s string hash backwards. Aim: the chosen names cost what ordinary
// names cost (an index under std::hash walks all the names before each one: quadratic).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "velmor/usd/list_op.hpp"

namespace {

// libstdc++'s 64-bit string hash over 16 bytes: two 8-byte words, each mixed and folded in.
constexpr std::uint64_t kMul = 0xc6a4a7935bd1e995ULL;
constexpr std::uint64_t shift_mix(std::uint64_t v) { return v ^ (v >> 47); }  // its own inverse
constexpr std::uint64_t inverse(std::uint64_t odd) {
  std::uint64_t x = odd;  // Newton's iteration: each step doubles the correct low bits
  for (int i = 0; i < 5; ++i) x *= 2 - odd * x;
  return x;
}
constexpr std::uint64_t kMulInverse = inverse(kMul);

// 16-byte names whose std::hash is all one value: the first word spells the name's number, the
// second is solved for, so that the state after both words is the same for every name.
std::vector<std::string> alike_under_std_hash(std::size_t count) {
  const std::uint64_t seed = 0xc70f6907ULL, state_after = 0x5eed5eed5eed5eedULL;
  std::vector<std::string> names;
  for (std::size_t i = 0; i < count; ++i) {
    char first[9];
    std::snprintf(first, sizeof first, "n%07zu", i);
    std::uint64_t word;
    std::memcpy(&word, first, 8);
    const std::uint64_t state = ((seed ^ (16 * kMul)) ^ (shift_mix(word * kMul) * kMul)) * kMul;
    const std::uint64_t mixed = (state_after * kMulInverse) ^ state;
    const std::uint64_t second = shift_mix(mixed * kMulInverse) * kMulInverse;
    std::string name(first, 8);
    name.append(reinterpret_cast<const char*>(&second), 8);
    names.push_back(std::move(name));
  }
  return names;
}

std::vector<std::string> ordinary(std::size_t count) {
  std::vector<std::string> names;
  for (std::size_t i = 0; i < count; ++i) names.push_back("prim_" + std::to_string(i));
  return names;
}

// The argument: 1 for the chosen names.
void BM_ReorderNames(benchmark::State& state) {
  constexpr std::size_t kNames = 20'000;
  const std::vector<std::string> names = state.range(0) ? alike_under_std_hash(kNames) : ordinary(kNames);
  if (state.range(0) && std::hash<std::string>{}(names.front()) != std::hash<std::string>{}(names.back()))
    return state.SkipWithError("this standard library hashes strings otherwise");
  const std::vector<std::string> order(names.rbegin(), names.rend());
  for (auto _ : state) {
    std::vector<std::string> items = names;
    velmor::usd::ApplyListOrdering(items, order);
    benchmark::DoNotOptimize(items.data());
  }
}
BENCHMARK(BM_ReorderNames)->ArgName("chosen")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
