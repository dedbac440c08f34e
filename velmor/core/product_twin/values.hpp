#pragma once
// Values as the twin's records carry them.
//
//   Value v = product_twin::record_value(attr.Get());   // 0.31, "aero", [1.0, 2.0, 3.0], null
//   product_twin::is_number(Value(true))                 // true: booleans count as 1 and 0
//   product_twin::to_float(Value("1.5"))                 // 1.5; ValueError for "abc"
//
// Choices made here (how a USD value becomes a record value, unconverted where it can be):
// bool stays bool; the integer types give integers (uint64 beyond int64 too); half, float,
// double and timecode give 64-bit floats of the same value; string, token, asset path and
// path expression give text; a vector or quaternion gives the list of its components, a matrix
// the list of its rows; an array gives the list of its elements; a dictionary a mapping; no
// value (or a value block) gives null.
#include <optional>

#include "velmor/support/value.hpp"
#include "velmor/usd/value.hpp"

namespace velmor::product_twin {

Value record_value(const usd::Value& value);

// The entry of a record under `key`; null when the record has none.
const Value& entry(const Mapping& record, std::string_view key);

// An integer, a float or a boolean.
bool is_number(const Value& v);

// An integer or boolean (as 1 and 0) exactly, when it fits in 128 bits (every USD integer
// does); std::nullopt for other kinds and larger integers.
std::optional<__int128> exact_integer(const Value& v);

// The value as a 64-bit float: a float as it is, an integer or boolean by its value, a text
// that reads as a number as that number. ValueError for other text, TypeError for other kinds.
double to_float(const Value& v);

}  // namespace velmor::product_twin
