#pragma once
// A hash that an outsider cannot aim at, and the containers that use it, for every index keyed
// by text or numbers that come from outside (a peer's JSON keys, names and lines read from files):
//
//   KeyedMap<std::string, Entry> by_name;
//   size_t slot = keyed_hash(key) & mask;
//
// SipHash-1-3 (the keyed hash Python and Rust give their maps) under a 128-bit key drawn once
// per process from the system's random source (getrandom, else std::random_device) at the
// first hash. An unkeyed hash (std::hash of a text, an integer hashed to itself) lets keys be
// chosen offline so that they all land in one place, and then each insert walks every key
// before it: quadratic time for a linear size. Under a secret key no set of keys can be chosen
// to collide more often than chance, so an index stays linear whoever picks its keys.
//
// The library names the standard unordered containers here alone: elsewhere an index is a
// KeyedMap or a KeyedSet, or the line naming the standard container says why no outsider picks
// its keys, in a comment beginning "// unkeyed: " at its end or in the comment block just above
// (keys this process chose: addresses, fixed names, ids it drew). scripts/check-keyed-hash, run
// as a test, holds the library to that by a search of its text for the containers' names, which
// no spelling of a declaration escapes; its header says what a text search cannot see (a name
// the preprocessor pastes from pieces that do not begin it), which review reads.
//
// The key is fixed for the process's life (a child started by fork keeps it) and never
// leaves it: values of keyed_hash are for in-memory indexes only, never stored or sent, and
// nothing may depend on the order they give. Thread-safe; the key's drawing is the only state.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace velmor {

// The bytes' keyed hash. Costs about one cycle per byte plus a few dozen per call.
std::uint64_t keyed_hash(std::string_view bytes) noexcept;
// A 64-bit number's keyed hash (that of its eight bytes).
std::uint64_t keyed_hash(std::uint64_t word) noexcept;

// keyed_hash for the standard unordered containers keyed by text; transparent, so a lookup by
// std::string_view builds no std::string (with std::equal_to<> as the key equality).
struct KeyedHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept { return keyed_hash(text); }
};

// The standard unordered containers under KeyedHash, for keys that convert to std::string_view.
// Lookups are transparent: a std::string_view finds a std::string key without building one.
template <class Key, class Value>
using KeyedMap = std::unordered_map<Key, Value, KeyedHash, std::equal_to<>>;
template <class Key>
using KeyedSet = std::unordered_set<Key, KeyedHash, std::equal_to<>>;

}  // namespace velmor
