#pragma once
// Values as text, exactly as OpenUSD's .usda writer spells them.
//
//   AppendValue(out, usd::Value(0.31))                 -> 0.31
//   AppendValue(out, usd::Value(true))                 -> 1
//   AppendValue(out, usd::Value::Token("a\"b"))        -> 'a"b'
//   AppendValue(out, Value::FromDoubles(Double3, ...)) -> (0, 1, 2)
//   AppendValue(out, a matrix2d)                       -> ( (1, 0), (0, 1) )
//   AppendValue(out, usd::Value::Block())              -> None
//   AppendQuotedString(out, "line1\nline2")            -> """line1\nline2""" (newline kept)
//
// Quoting: double quotes, unless the text holds a double quote and no single quote; three of
// them when the text holds a newline (kept as is), else "\n"; the chosen quote, the backslash,
// "\r", "\t" and other control characters escaped, and so is each byte that is not part of
// well-formed UTF-8 ("\xNN", lower-case hex). Asset paths: @path@, or @@@path@@@ when the
// path holds an "@" (with "@@@" inside written as "\@@@"). Dictionaries are written by the
// layer writer, which knows the indentation. With `one_line`, a newline inside a string is
// escaped as "\n" instead (no triple quotes), for reports that keep one record per line.
#include <string>
#include <string_view>

#include "velmor/usd/value.hpp"

namespace velmor::usd {

void AppendQuotedString(std::string& out, std::string_view text, bool one_line = false);
void AppendAssetPath(std::string& out, std::string_view path);
void AppendValue(std::string& out, const Value& value, bool one_line = false);
std::string ValueToText(const Value& value, bool one_line = false);

}  // namespace velmor::usd
