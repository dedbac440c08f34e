// Value::parse_json: JSON text read straight into a Value from nlohmann's SAX events. No
// document of nlohmann's is built first and no container is ever scanned again after it grew,
// so each event costs the same however many siblings came before it: time is linear in the
// text for every shape. Depth and the caller's allowance are checked as each container opens or
// each value arrives, before anything deeper or larger is built.
#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "velmor/support/value.hpp"

namespace velmor {

namespace {

// Short texts live inside the Value (15 bytes in libstdc++, 22 in libc++); longer ones take a
// heap block with its own header.
constexpr size_t kShortText = 15;
constexpr size_t kHeapBlock = 32;
// A mapping's hash index takes up to four 4-byte slots per entry, and the old one while it grows.
constexpr size_t kIndexPerEntry = 24;
constexpr size_t kMinAsk = 256;

class Reader {
 public:
  using json = nlohmann::json;

  explicit Reader(const JsonAllowance& allowance) : allowance_(allowance) {}

  Value take() { return std::move(root_); }

  bool null() { return add(Value()); }
  bool boolean(bool b) { return add(Value(b)); }
  bool number_integer(json::number_integer_t i) { return add(Value(i)); }
  bool number_unsigned(json::number_unsigned_t u) { return add(Value(u)); }
  bool number_float(json::number_float_t d, const json::string_t&) { return add(Value(d)); }
  bool string(json::string_t& s) {
    count_text(s);
    return add(Value(s));
  }
  bool binary(json::binary_t&) { return true; }  // JSON text has none

  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool key(json::string_t& k) {
    count_text(k);
    open_[depth_ - 1].key = k;
    return true;
  }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    throw ValueError(std::string("invalid JSON: ") + e.what());
  }

 private:
  // A container being read. Kept for the next one at its depth once it closes, so that reading
  // many small containers allocates no frames.
  struct Open {
    // A list's items gather in blocks and move into a list of their exact count as it closes:
    // a growing vector would hold its old and new storage at once, half again what it holds.
    std::deque<Value> items;
    Mapping mapping;
    std::string key;  // a mapping's: the key of the value to come
    bool is_mapping = false;
  };

  bool open(bool mapping) {
    // As deep as kMaxJsonDepth containers, counting this one.
    if (depth_ >= kMaxJsonDepth)
      throw ValueError("invalid JSON: nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
    count(kHeapBlock);
    if (depth_ == open_.size()) open_.emplace_back();
    open_[depth_++].is_mapping = mapping;
    return true;
  }

  bool close() {
    Open& done = open_[--depth_];
    if (done.is_mapping) return add(Value(std::exchange(done.mapping, {})));
    List list;
    list.reserve(done.items.size());
    while (!done.items.empty()) {  // each block freed as soon as its items have moved
      list.push_back(std::move(done.items.front()));
      done.items.pop_front();
    }
    return add(Value(std::move(list)));
  }

  bool add(Value v) {
    if (depth_ == 0) {
      root_ = std::move(v);
      return true;
    }
    Open& parent = open_[depth_ - 1];
    if (parent.is_mapping) {
      count(4 * sizeof(Value) + kIndexPerEntry);
      parent.mapping.set(Value(std::move(parent.key)), std::move(v));
    } else {
      count(2 * sizeof(Value));
      parent.items.push_back(std::move(v));
    }
    return true;
  }

  // A text's own block.
  void count_text(const std::string& s) {
    if (s.size() > kShortText) count(s.size() + kHeapBlock);
  }

 public:
  // Counts `bytes` more of the record, asking the allowance when it passes what was granted.
  void count(size_t bytes) {
    if (!allowance_) return;
    estimate_ += bytes;
    if (estimate_ <= granted_) return;
    const size_t more = std::max(estimate_ - granted_, std::clamp(granted_ / 4, kMinAsk, kJsonAllowanceMaxAsk));
    if (!allowance_(more)) throw JsonBoundError("invalid JSON: the record passes the memory it may take");
    granted_ += more;
  }

 private:
  const JsonAllowance& allowance_;
  std::vector<Open> open_;  // the containers being read, outermost first, and spare frames
  size_t depth_ = 0;        // how many of open_ are being read
  Value root_;
  size_t estimate_ = 0;
  size_t granted_ = 0;
};

// The longest token of the text: a string literal, or a run of other characters between the
// structural ones and blanks. The parser holds a token twice over, raw and decoded, before
// handing it on, and each buffer may have grown by doubling: counted before reading begins.
size_t longest_token(std::string_view text) {
  size_t longest = 0, start = 0;
  bool in_string = false, in_other = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        longest = std::max(longest, i + 1 - start);
        in_string = false;
      }
      continue;
    }
    const bool other = c != '"' && !std::strchr(" \t\r\n[]{},:", c);
    if (in_other && !other) longest = std::max(longest, i - start);
    if (!in_other && other) start = i;
    in_other = other;
    if (c == '"') {
      in_string = true;
      start = i;
    }
  }
  return std::max(longest, text.size() - (in_string || in_other ? start : text.size()));
}

}  // namespace

Value Value::parse_json(std::string_view text, const JsonAllowance& allowance) {
  Reader reader(allowance);
  if (allowance) reader.count(3 * longest_token(text));
  nlohmann::json::sax_parse(text, &reader);
  return reader.take();
}

}  // namespace velmor
