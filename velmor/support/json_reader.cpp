// Value::parse_json: JSON text read straight into a Value from nlohmann's SAX events. No
// document of nlohmann's is built first and no container is ever scanned again after it grew,
// so each event costs the same however many siblings came before it: time is linear in the
// text for every shape. Depth and the caller's allowance are checked as each container opens or
// each value arrives, before anything deeper or larger is built.
//
// A malformed token is quoted in the error to its first kQuotedTokenBytes, with the cut marked:
// nlohmann's lexer would quote it whole, once for the message and again for the error call, so
// that one bad 4 MiB token cost several copies of itself and came back in the error text. The
// text reaches the parser through an iterator of this reader's own, whose lexer's quoting is
// replaced below; the lexer's token buffers themselves are counted before reading begins.
#include "velmor/support/json_reader.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velmor {

namespace {

constexpr size_t kQuotedTokenBytes = 40;

// The text as the parser reads it: a pointer, of a type that is this reader's alone.
struct TextIterator {
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  const char* at;

  reference operator*() const { return *at; }
  TextIterator& operator++() {
    ++at;
    return *this;
  }
  TextIterator operator++(int) { return {at++}; }
  bool operator==(const TextIterator&) const = default;
};

// The token as an error quotes it: as nlohmann writes it (control characters as <U+XXXX>), cut
// after its first kQuotedTokenBytes (on a character's boundary) with the cut and the token's
// size said.
std::string quoted_token(std::string_view token) {
  std::string_view shown = token.substr(0, kQuotedTokenBytes);
  for (int back = 0; back < 3 && shown.size() < token.size() && !shown.empty() &&
                     (static_cast<unsigned char>(token[shown.size()]) & 0xC0) == 0x80;
       ++back)
    shown.remove_suffix(1);
  std::string out;
  for (const char c : shown) {
    if (static_cast<unsigned char>(c) <= 0x1F) {
      std::array<char, 9> escaped{};
      std::snprintf(escaped.data(), escaped.size(), "<U+%.4X>", static_cast<unsigned char>(c));
      out += escaped.data();
    } else {
      out += c;
    }
  }
  if (shown.size() < token.size()) out += "... (cut, " + std::to_string(token.size()) + " bytes in all)";
  return out;
}

}  // namespace

}  // namespace velmor

NLOHMANN_JSON_NAMESPACE_BEGIN
namespace detail {

// Every quotation of a token in the parser's errors goes through here.
template <>
std::string lexer<nlohmann::json, iterator_input_adapter<velmor::TextIterator>>::get_token_string() const {
  return velmor::quoted_token(std::string_view(token_string.data(), token_string.size()));
}

}  // namespace detail
NLOHMANN_JSON_NAMESPACE_END

namespace velmor {

namespace {

// Short texts live inside the Value (15 bytes in libstdc++, 22 in libc++); longer ones take a
// heap block with its own header.
constexpr size_t kShortText = 15;
constexpr size_t kHeapBlock = 32;
// A mapping's hash index takes up to four 4-byte slots per entry, and the old one while it grows.
constexpr size_t kIndexPerEntry = 24;
// A deque allocates its map (eight pointers) and one 512-byte block as it is made; then, per
// item, its share of the map: up to three pointers per block of nine values, since the map
// doubles as it grows and centres its blocks, so that a third of it is in use just after.
constexpr size_t kDequeStart = 640;
constexpr size_t kDequePerItem = 3;
// An integer beyond the signed 64-bit range keeps its digits, at most this many, as a text.
constexpr size_t kUnsignedDigits = std::numeric_limits<nlohmann::json::number_unsigned_t>::digits10 + 1;
// The storage a vector takes when one more item needs it (twice what it had), beside the old.
template <class Vector>
size_t growth_bytes(const Vector& v) {
  return v.size() < v.capacity() ? 0 : std::max<size_t>(2 * v.capacity(), 1) * sizeof(typename Vector::value_type);
}
// The lexer holds the token it reads twice over, raw and decoded, each in a buffer grown by
// doubling (twice the token) that holds its old storage while it grows: up to five times the
// token at once.
constexpr size_t kTokenBuffers = 5;
constexpr size_t kMinAsk = 256;

class Reader {
 public:
  using json = nlohmann::json;

  explicit Reader(const JsonAllowance& allowance) : allowance_(allowance) {}

  Value take() { return std::move(root_); }

  bool null() { return add(Value()); }
  bool boolean(bool b) { return add(Value(b)); }
  bool number_integer(json::number_integer_t i) { return add(Value(i)); }
  bool number_unsigned(json::number_unsigned_t u) {
    if (u > static_cast<json::number_unsigned_t>(std::numeric_limits<int64_t>::max())) count_text(kUnsignedDigits);
    return add(Value(u));
  }
  // nlohmann hands on an integer beyond both 64-bit ranges as a double; its digits are kept
  // exact instead, as YAML keeps them.
  bool number_float(json::number_float_t d, const json::string_t& token) {
    if (token.find_first_of(".eE") != json::string_t::npos) return add(Value(d));
    count_text(token.size());
    return add(Value::integer(token));
  }
  bool string(json::string_t& s) {
    count_text(s.size());
    return add(Value(s));
  }
  bool binary(json::binary_t&) { return true; }  // JSON text has none

  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool key(json::string_t& k) {
    count_text(k.size());
    open_[depth_ - 1]->key = k;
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
    // Made when the frame first reads a list.
    std::optional<std::deque<Value>> items;
    Mapping mapping;
    std::string key;  // a mapping's: the key of the value to come
    bool is_mapping = false;
  };
  // A new depth's frame, with its heap block's header.
  static constexpr size_t kFrameBytes = sizeof(Open) + kHeapBlock;

  bool open(bool mapping) {
    // As deep as kMaxJsonDepth containers, counting this one.
    if (depth_ >= kMaxJsonDepth)
      throw ValueError("invalid JSON: nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
    count(kHeapBlock);
    if (depth_ == open_.size()) {
      count(kFrameBytes + growth_bytes(open_));
      open_.push_back(std::make_unique<Open>());
    }
    Open& frame = *open_[depth_++];
    frame.is_mapping = mapping;
    if (!mapping && !frame.items) {
      count(kDequeStart);
      frame.items.emplace();
    }
    return true;
  }

  bool close() {
    Open& done = *open_[--depth_];
    if (done.is_mapping) return add(Value(std::exchange(done.mapping, {})));
    List list;
    list.reserve(done.items->size());
    while (!done.items->empty()) {  // each block freed as soon as its items have moved
      list.push_back(std::move(done.items->front()));
      done.items->pop_front();
    }
    return add(Value(std::move(list)));
  }

  bool add(Value v) {
    if (depth_ == 0) {
      root_ = std::move(v);
      return true;
    }
    Open& parent = *open_[depth_ - 1];
    if (parent.is_mapping) {
      // The entries' storage as it doubles: the sum of its sizes so far is at least its peak.
      count(growth_bytes(parent.mapping.entries()) + kIndexPerEntry);
      parent.mapping.set(Value(std::move(parent.key)), std::move(v));
    } else {
      count(2 * sizeof(Value) + kDequePerItem);
      parent.items->push_back(std::move(v));
    }
    return true;
  }

  // A text's own block.
  void count_text(size_t bytes) {
    if (bytes > kShortText) count(bytes + kHeapBlock);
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
  // The containers being read, outermost first, and spare frames; each apart, so that a growing
  // vector of them moves pointers, never the frames and what they gather.
  std::vector<std::unique_ptr<Open>> open_;
  size_t depth_ = 0;        // how many of open_ are being read
  Value root_;
  size_t estimate_ = 0;
  size_t granted_ = 0;
};

// The longest token of the text: a string literal, or a run of other characters between the
// structural ones and blanks. Its buffers in the lexer (kTokenBuffers) are counted before
// reading begins, since the lexer fills them before it hands the token on.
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

Value Value::parse_json(std::string_view text) { return parse_json(text, JsonAllowance()); }

Value Value::parse_json(std::string_view text, const JsonAllowance& allowance) {
  // nlohmann's lexer takes a NUL byte between tokens for the end of the text, which would serve
  // whatever follows one as if it were absent; JSON allows none anywhere unescaped.
  if (const void* nul = std::memchr(text.data(), '\0', text.size()))
    throw ValueError("invalid JSON: a NUL byte at offset " +
                     std::to_string(static_cast<const char*>(nul) - text.data()));
  Reader reader(allowance);
  if (allowance) reader.count(kTokenBuffers * longest_token(text));
  nlohmann::json::sax_parse(TextIterator{text.data()}, TextIterator{text.data() + text.size()}, &reader);
  return reader.take();
}

}  // namespace velmor
