// Reading: libyaml's event parser builds a node graph (aliases share nodes, as anchors do),
// then the graph is typed and turned into Values the way the safe loader of the
// dynamic-language tools does it, node by node.
#include <yaml.h>

#include <algorithm>
#include <deque>
#include <limits>
#include <optional>
#include <unordered_map>
#include <vector>

#include "velmor/support/keyed_hash.hpp"
#include "velmor/support/pytext.hpp"
#include "velmor/support/yaml.hpp"
#include "velmor/support/yaml/resolver.hpp"

namespace velmor::yaml {

namespace {

using detail::Tag;

// Kept small: a document has about one node per ten bytes of text.
struct Node {
  enum class Kind : uint8_t { Scalar, Sequence, Mapping };
  std::string text;             // a scalar's value
  std::vector<Node*> children;  // a sequence's items, or a mapping's keys and values in turn
  uint32_t line = 0;            // 1-based
  std::optional<Tag> tag;       // nullopt: a tag no constructor knows
  Kind kind = Kind::Scalar;
  bool constructing = false;
};

// The text of each tag no constructor knows, for the message when such a node is built.
// unkeyed: keyed by the nodes' addresses, which the loader's own allocations chose.
using UnknownTags = std::unordered_map<const Node*, std::string>;

[[noreturn]] void fail_at(size_t line, const std::string& what) {
  throw ParseError("YAML error at line " + std::to_string(line) + ": " + what);
}

[[noreturn]] void fail(const Node* node, const std::string& what) { fail_at(node->line, what); }

// ------------------------------------------------------------------ events to nodes

// The byte offset of a libyaml mark, which counts characters. Marks arrive nearly in order, so
// the cursor moves little.
class ByteOffsets {
 public:
  // libyaml counts no character for a leading byte order mark.
  explicit ByteOffsets(std::string_view text) : text_(text), byte_(text.starts_with("\xEF\xBB\xBF") ? 3 : 0) {}

  size_t at(size_t index) {
    while (index_ < index && byte_ < text_.size()) {
      ++index_;
      ++byte_;
      while (byte_ < text_.size() && continuation(text_[byte_])) ++byte_;
    }
    while (index_ > index && byte_ > 0) {
      --index_;
      --byte_;
      while (byte_ > 0 && continuation(text_[byte_])) --byte_;
    }
    return byte_;
  }

 private:
  static bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

  std::string_view text_;
  size_t index_ = 0;
  size_t byte_;
};

// Where a scalar stands in the document (from its anchor or tag, if any, to its end), in bytes,
// and from where a tab may stand in it.
struct ScalarSpan {
  size_t start;
  size_t end;
  size_t tabs_from;  // end: nowhere (plain text ends at a tab)
};

ScalarSpan scalar_span(std::string_view text, size_t start, size_t end, yaml_scalar_style_t style) {
  const std::string_view source = text.substr(start, end - start);
  size_t from = std::string_view::npos;
  switch (style) {
    case YAML_SINGLE_QUOTED_SCALAR_STYLE: from = source.find('\''); break;
    case YAML_DOUBLE_QUOTED_SCALAR_STYLE: from = source.find('"'); break;
    case YAML_LITERAL_SCALAR_STYLE:
    case YAML_FOLDED_SCALAR_STYLE: from = source.find_first_of("\n\r#"); break;  // content, or a header comment
    default: break;
  }
  return {start, end, from == std::string_view::npos ? end : start + from};
}

// The safe loader of the dynamic-language tools takes a tab only inside quoted text, inside the
// content of block text and inside comments; anywhere else (as a separator, at the end of a
// line, inside plain text) it refuses the document, where libyaml would read on. `spans` are
// the document's scalars in order. One pass over the text.
void refuse_stray_tabs(std::string_view text, const std::vector<ScalarSpan>& spans) {
  size_t pos = 0;
  size_t k = 0;          // the first scalar not yet passed
  bool comment = false;  // whether pos is inside a comment
  for (size_t tab = text.find('\t'); tab != std::string_view::npos; tab = text.find('\t', tab + 1)) {
    while (pos < tab) {
      if (k < spans.size() && pos >= spans[k].start) {
        if (tab < spans[k].end) break;  // the tab is inside this scalar
        pos = spans[k++].end;
        continue;
      }
      const char c = text[pos++];
      if (c == '\n' || c == '\r') {
        comment = false;
      } else if (c == '#') {
        comment = true;  // outside scalars a "#" only starts a comment
      }
    }
    const bool in_scalar = k < spans.size() && spans[k].start <= tab && tab < spans[k].end;
    if (in_scalar ? tab < spans[k].tabs_from : !comment) {
      fail_at(1 + static_cast<size_t>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(tab), '\n')),
              "found character '\\t' that cannot start any token");
    }
  }
}

class Composer {
 public:
  explicit Composer(std::string_view text) : text_(text) {
    yaml_parser_initialize(&parser_);
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  }
  ~Composer() { yaml_parser_delete(&parser_); }
  Composer(const Composer&) = delete;
  Composer& operator=(const Composer&) = delete;

  // The root of the stream's one document, or nullptr for an empty stream.
  Node* compose() {
    expect(YAML_STREAM_START_EVENT);
    Event first;
    next(first);
    if (first.get().type == YAML_STREAM_END_EVENT) return nullptr;
    compose_document();
    Event after;
    next(after);
    if (after.get().type != YAML_STREAM_END_EVENT)
      fail_at(after.get().start_mark.line + 1, "expected a single document in the stream, but found another document");
    if (has_tabs_) refuse_stray_tabs(text_, spans_);
    return root_;
  }

  size_t node_count() const { return nodes_.size(); }
  const UnknownTags& unknown_tags() const { return unknown_tags_; }

 private:
  class Event {
   public:
    Event() = default;
    ~Event() {
      if (filled_) yaml_event_delete(&event_);
    }
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;
    const yaml_event_t& get() const { return event_; }

   private:
    friend class Composer;
    yaml_event_t event_{};
    bool filled_ = false;
  };

  void next(Event& e) {
    if (!yaml_parser_parse(&parser_, &e.event_)) parser_error();
    e.filled_ = true;
  }

  void expect(yaml_event_type_t type) {
    Event e;
    next(e);
    if (e.get().type != type) fail_at(e.get().start_mark.line + 1, "unexpected event");
  }

  [[noreturn]] void parser_error() {
    size_t line = parser_.problem_mark.line + 1;
    if (parser_.error == YAML_READER_ERROR) {
      size_t end = std::min(parser_.problem_offset, text_.size());
      line = 1 + static_cast<size_t>(std::count(text_.begin(), text_.begin() + static_cast<std::ptrdiff_t>(end), '\n'));
    }
    std::string what = parser_.problem ? parser_.problem : "malformed YAML";
    if (parser_.context) what += std::string(" (") + parser_.context + ")";
    fail_at(line, what);
  }

  void compose_document() {
    while (true) {
      Event e;
      next(e);
      const yaml_event_t& ev = e.get();
      const size_t line = ev.start_mark.line + 1;
      switch (ev.type) {
        case YAML_DOCUMENT_END_EVENT: return;
        case YAML_ALIAS_EVENT: {
          auto it = anchors_.find(reinterpret_cast<const char*>(ev.data.alias.anchor));
          if (it == anchors_.end())
            fail_at(line, std::string("found undefined alias '") + reinterpret_cast<const char*>(ev.data.alias.anchor) + "'");
          repeat(it->second, line);
          attach(it->second.node);
          break;
        }
        case YAML_SCALAR_EVENT: {
          const auto& s = ev.data.scalar;
          Anchor* anchor = nullptr;
          Node* n = add(Node::Kind::Scalar, s.anchor, line, anchor);
          n->text.assign(reinterpret_cast<const char*>(s.value), s.length);
          set_tag(n, s.tag, [&] { return s.plain_implicit ? detail::resolve_plain(n->text) : Tag::Str; });
          attach(n);
          if (anchor) anchor->expanded_bytes = bytes_.at(ev.end_mark.index) - bytes_.at(ev.start_mark.index);
          if (has_tabs_ && ev.end_mark.index > ev.start_mark.index)
            spans_.push_back(scalar_span(text_, bytes_.at(ev.start_mark.index), bytes_.at(ev.end_mark.index), s.style));
          break;
        }
        case YAML_SEQUENCE_START_EVENT:
        case YAML_MAPPING_START_EVENT: {
          const bool seq = ev.type == YAML_SEQUENCE_START_EVENT;
          Anchor* anchor = nullptr;
          Node* n = add(seq ? Node::Kind::Sequence : Node::Kind::Mapping,
                        seq ? ev.data.sequence_start.anchor : ev.data.mapping_start.anchor, line, anchor);
          set_tag(n, seq ? ev.data.sequence_start.tag : ev.data.mapping_start.tag,
                  [&] { return seq ? Tag::Seq : Tag::Map; });
          attach(n);
          if (open_.size() >= kMaxDepth) fail_at(line, "nesting deeper than " + std::to_string(kMaxDepth) + " levels");
          open_.push_back({n, anchor, bytes_.at(ev.start_mark.index), 0});
          break;
        }
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT: close(bytes_.at(ev.end_mark.index)); break;
        default: fail_at(line, "unexpected event");
      }
    }
  }

  // An anchored node and what it stands for once expanded: its own source bytes plus what
  // the aliases inside it repeat (unknown while the node is still open).
  struct Anchor {
    Node* node;
    std::optional<size_t> expanded_bytes;
  };

  struct Open {
    Node* node;
    Anchor* anchor;         // when the node has one
    size_t start;           // byte offset of its source text
    size_t repeated_bytes;  // what aliases inside it repeat
  };

  Node* add(Node::Kind kind, const yaml_char_t* anchor, size_t line, Anchor*& anchored) {
    Node& n = nodes_.emplace_back();
    n.kind = kind;
    n.line = static_cast<uint32_t>(line);
    if (anchor) {
      std::string name(reinterpret_cast<const char*>(anchor));
      auto [it, added] = anchors_.emplace(name, Anchor{&n, std::nullopt});
      if (!added) fail_at(line, "found duplicate anchor '" + name + "'");
      anchored = &it->second;
    }
    return &n;
  }

  // An alias repeats its node's expanded bytes wherever it stands. An alias of a node that is
  // still open (a recursive alias) is refused when values are built.
  void repeat(const Anchor& anchor, size_t line) {
    const size_t bytes = anchor.expanded_bytes.value_or(0);
    repeated_bytes_ += bytes;
    if (repeated_bytes_ > alias_budget_)
      fail_at(line, "aliases repeat more than " + std::to_string(alias_budget_) + " bytes of the document");
    if (!open_.empty()) open_.back().repeated_bytes += bytes;
  }

  void close(size_t end) {
    Open done = open_.back();
    open_.pop_back();
    if (!open_.empty()) open_.back().repeated_bytes += done.repeated_bytes;
    if (done.anchor) done.anchor->expanded_bytes = end - done.start + done.repeated_bytes;
  }

  // An absent tag and the non-specific "!" are resolved; others are looked up.
  template <typename Resolve>
  void set_tag(Node* n, const yaml_char_t* tag, Resolve resolve) {
    std::string_view text = tag ? reinterpret_cast<const char*>(tag) : "";
    if (text.empty() || text == "!") {
      n->tag = resolve();
    } else {
      n->tag = detail::standard_tag(text);
      if (!n->tag) unknown_tags_.emplace(n, text);
    }
  }

  void attach(Node* n) {
    if (open_.empty())
      root_ = n;
    else
      open_.back().node->children.push_back(n);
  }

  std::string_view text_;
  // UTF-16 text has no byte offsets to check tabs by.
  const bool has_tabs_ = text_.find('\t') != std::string_view::npos && !text_.starts_with("\xFF\xFE") &&
                         !text_.starts_with("\xFE\xFF");
  std::vector<ScalarSpan> spans_;
  yaml_parser_t parser_;
  std::deque<Node> nodes_;
  KeyedMap<std::string, Anchor> anchors_;  // names the text chose
  UnknownTags unknown_tags_;
  std::vector<Open> open_;
  Node* root_ = nullptr;
  ByteOffsets bytes_{text_};
  const size_t alias_budget_ = alias_byte_budget(text_.size());
  size_t repeated_bytes_ = 0;
};

// ------------------------------------------------------------------ nodes to values

// Non-negative integers of any size, as decimal text, from digits in any base.
class Natural {
 public:
  void multiply_add(uint32_t factor, uint32_t addend) {
    uint64_t carry = addend;
    for (auto& limb : limbs_) {
      uint64_t v = uint64_t{limb} * factor + carry;
      limb = static_cast<uint32_t>(v % kBase);
      carry = v / kBase;
    }
    while (carry) {
      limbs_.push_back(static_cast<uint32_t>(carry % kBase));
      carry /= kBase;
    }
  }
  void add(const Natural& other) {
    uint64_t carry = 0;
    for (size_t i = 0; i < other.limbs_.size() || carry; ++i) {
      if (i == limbs_.size()) limbs_.push_back(0);
      uint64_t v = uint64_t{limbs_[i]} + (i < other.limbs_.size() ? other.limbs_[i] : 0) + carry;
      limbs_[i] = static_cast<uint32_t>(v % kBase);
      carry = v / kBase;
    }
  }
  std::string decimal() const {
    if (limbs_.empty()) return "0";
    std::string out = std::to_string(limbs_.back());
    for (size_t i = limbs_.size() - 1; i-- > 0;) {
      std::string part = std::to_string(limbs_[i]);
      out += std::string(9 - part.size(), '0') + part;
    }
    return out;
  }
  // Digits of `text` in `base` (2, 8, 10 or 16); false on any other character or no digit.
  bool read(std::string_view text, uint32_t base) {
    if (text.empty()) return false;
    for (char c : text) {
      uint32_t d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : 99;
      if (d >= base) return false;
      multiply_add(base, d);
    }
    return true;
  }

 private:
  static constexpr uint64_t kBase = 1'000'000'000;
  std::vector<uint32_t> limbs_;  // little-endian, base 10^9
};

std::string lower_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return s;
}

std::string without_underscores(std::string_view s) {
  std::string out;
  for (char c : s)
    if (c != '_') out += c;
  return out;
}

// A number read the way the dynamic-language tools' int(text, base) reads it: white space
// around it, an optional sign, then for base 2, 8 or 16 an optional 0b, 0o or 0x prefix.
struct SignedNatural {
  bool negative = false;
  Natural magnitude;
};

std::optional<SignedNatural> read_int(std::string_view text, uint32_t base) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return std::nullopt;
  text = text.substr(first, text.find_last_not_of(kSpace) - first + 1);
  SignedNatural out;
  if (text[0] == '-' || text[0] == '+') {
    out.negative = text[0] == '-';
    text.remove_prefix(1);
  }
  const char prefix = base == 2 ? 'b' : base == 8 ? 'o' : base == 16 ? 'x' : 0;
  if (prefix && text.size() > 1 && text[0] == '0' && (text[1] | 0x20) == prefix) text.remove_prefix(2);
  if (!out.magnitude.read(text, base)) return std::nullopt;
  return out;
}

Value construct_int(const Node* n) {
  std::string v = without_underscores(n->text);
  auto bad = [&]() -> Value { fail(n, "cannot read '" + n->text + "' as an integer"); };
  if (v.empty()) return bad();
  bool negative = v[0] == '-';
  if (v[0] == '-' || v[0] == '+') v.erase(0, 1);
  if (v == "0") return Value(0);
  std::optional<SignedNatural> number;
  if (v.starts_with("0b")) {
    number = read_int(std::string_view(v).substr(2), 2);
  } else if (v.starts_with("0x")) {
    number = read_int(std::string_view(v).substr(2), 16);
  } else if (!v.empty() && v[0] == '0') {
    number = read_int(v, 8);
  } else if (v.find(':') != std::string::npos) {
    number.emplace();
    size_t start = 0;
    while (true) {
      size_t colon = v.find(':', start);
      auto part = read_int(std::string_view(v).substr(start, colon - start), 10);
      if (!part || part->negative) return bad();  // a sign inside (1:-30) is refused
      number->magnitude.multiply_add(60, 0);
      number->magnitude.add(part->magnitude);
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
  } else {
    number = read_int(v, 10);
  }
  if (!number) return bad();
  return Value::integer((negative != number->negative ? "-" : "") + number->magnitude.decimal());
}

Value construct_float(const Node* n) {
  std::string v = lower_ascii(without_underscores(n->text));
  auto bad = [&]() -> Value { fail(n, "cannot read '" + n->text + "' as a float"); };
  if (v.empty()) return bad();
  const double sign = v[0] == '-' ? -1.0 : 1.0;
  if (v[0] == '-' || v[0] == '+') v.erase(0, 1);
  if (v == ".inf") return Value(sign * std::numeric_limits<double>::infinity());
  if (v == ".nan") return Value(std::numeric_limits<double>::quiet_NaN());
  if (v.find(':') == std::string::npos) {
    auto d = pytext::parse_float(v);
    return d ? Value(sign * *d) : bad();
  }
  // Base 60, least significant part first, as the reference loader sums it.
  std::vector<double> parts;
  size_t start = 0;
  while (true) {
    size_t colon = v.find(':', start);
    auto d = pytext::parse_float(std::string_view(v).substr(start, colon - start));
    if (!d) return bad();
    parts.push_back(*d);
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  double total = 0.0, base = 1.0;
  for (auto it = parts.rbegin(); it != parts.rend(); ++it, base *= 60) total += *it * base;
  return Value(sign * total);
}

Value construct_timestamp(const Node* n) {
  auto t = detail::parse_timestamp(n->text);
  if (!t) fail(n, "cannot read '" + n->text + "' as a timestamp");
  if (!detail::is_real(*t)) fail(n, "'" + n->text + "' is not a real date or time");
  return Value::timestamp(n->text);
}

class Constructor {
 public:
  Constructor(size_t document_nodes, const UnknownTags& unknown_tags)
      : budget_(document_nodes + kMaxAliasNodes), unknown_tags_(unknown_tags) {}

  Value construct(Node* n, size_t depth, bool as_source) {
    if (depth > kMaxDepth) fail(n, "nesting deeper than " + std::to_string(kMaxDepth) + " levels");
    spend(n, 1);
    if (n->constructing) fail(n, "recursive aliases are not supported");
    n->constructing = true;
    Value v = construct_node(n, depth, as_source);
    n->constructing = false;
    return v;
  }

 private:
  void spend(const Node* n, size_t count) {
    if (count > budget_) fail(n, "aliases expand beyond " + std::to_string(kMaxAliasNodes) + " nodes");
    budget_ -= count;
  }

  void expect_kind(const Node* n, Node::Kind kind, const char* what) {
    if (n->kind != kind) fail(n, std::string("expected a ") + what + " node");
  }

  Value construct_node(Node* n, size_t depth, bool as_source) {
    if (!n->tag) fail(n, "could not determine a constructor for the tag '" + unknown_tags_.at(n) + "'");
    Value scalar;
    switch (*n->tag) {
      case Tag::Null: expect_kind(n, Node::Kind::Scalar, "scalar"); break;
      case Tag::Bool: {
        expect_kind(n, Node::Kind::Scalar, "scalar");
        const std::string w = lower_ascii(n->text);
        if (w == "yes" || w == "true" || w == "on") scalar = true;
        else if (w == "no" || w == "false" || w == "off") scalar = false;
        else fail(n, "cannot read '" + n->text + "' as a boolean");
        break;
      }
      case Tag::Int: expect_kind(n, Node::Kind::Scalar, "scalar"); scalar = construct_int(n); break;
      case Tag::Float: expect_kind(n, Node::Kind::Scalar, "scalar"); scalar = construct_float(n); break;
      case Tag::Str: expect_kind(n, Node::Kind::Scalar, "scalar"); scalar = n->text; break;
      case Tag::Timestamp: expect_kind(n, Node::Kind::Scalar, "scalar"); scalar = construct_timestamp(n); break;
      case Tag::Seq: {
        expect_kind(n, Node::Kind::Sequence, "sequence");
        List items;
        items.reserve(n->children.size());
        for (Node* item : n->children) items.push_back(construct(item, depth + 1, as_source));
        return items;
      }
      case Tag::Map: return construct_mapping(n, depth, as_source);
      case Tag::Omap:
      case Tag::Pairs: return construct_pairs(n, depth, as_source);
      case Tag::Binary:
      case Tag::Set:
      case Tag::Merge:
      case Tag::Equals:
        fail(n, "could not determine a constructor for the tag 'tag:yaml.org,2002:" + detail::short_tag(*n->tag).substr(2) + "'");
    }
    return as_source ? Value(n->text) : scalar;
  }

  // Moves the entries of `<<` keys in front of the mapping's own entries: a merged mapping
  // first, for a list of mappings the last one first, so that earlier ones and then the
  // mapping's own keys win when the entries are set in order.
  void flatten(Node* n, size_t depth) {
    if (depth > kMaxDepth) fail(n, "merge keys nested deeper than " + std::to_string(kMaxDepth) + " levels");
    std::vector<Node*> merged;
    auto& kv = n->children;
    for (size_t i = 0; i < kv.size();) {
      Node* key = kv[i];
      Node* value = kv[i + 1];
      if (key->tag != Tag::Merge) {
        if (key->tag == Tag::Equals) key->tag = Tag::Str;
        i += 2;
        continue;
      }
      kv.erase(kv.begin() + static_cast<std::ptrdiff_t>(i), kv.begin() + static_cast<std::ptrdiff_t>(i) + 2);
      if (value->kind == Node::Kind::Mapping) {
        flatten(value, depth + 1);
        append(merged, value);
      } else if (value->kind == Node::Kind::Sequence) {
        for (Node* sub : value->children) {
          if (sub->kind != Node::Kind::Mapping) fail(sub, "expected a mapping for merging");
          flatten(sub, depth + 1);
        }
        for (auto it = value->children.rbegin(); it != value->children.rend(); ++it) append(merged, *it);
      } else {
        fail(value, "expected a mapping or list of mappings for merging");
      }
    }
    if (!merged.empty()) {
      append(merged, n);
      kv = std::move(merged);
    }
  }

  // Appends the keys and values of `mapping`, which the budget pays for.
  void append(std::vector<Node*>& to, const Node* mapping) {
    spend(mapping, mapping->children.size() / 2);
    to.insert(to.end(), mapping->children.begin(), mapping->children.end());
  }

  Value construct_mapping(Node* n, size_t depth, bool as_source) {
    expect_kind(n, Node::Kind::Mapping, "mapping");
    flatten(n, depth);
    Mapping m;
    for (size_t i = 0; i < n->children.size(); i += 2) {
      Value key = construct(n->children[i], depth + 1, false);
      if (key.is_list() || key.is_mapping()) fail(n->children[i], "found unhashable key");
      m.set(std::move(key), construct(n->children[i + 1], depth + 1, as_source));
    }
    return m;
  }

  Value construct_pairs(Node* n, size_t depth, bool as_source) {
    expect_kind(n, Node::Kind::Sequence, "sequence");
    List out;
    for (Node* sub : n->children) {
      if (sub->kind != Node::Kind::Mapping || sub->children.size() != 2)
        fail(sub, "expected a mapping of one entry in an ordered map");
      Value k = construct(sub->children[0], depth + 2, false);
      out.push_back(List{std::move(k), construct(sub->children[1], depth + 2, as_source)});
    }
    return out;
  }

  size_t budget_;
  const UnknownTags& unknown_tags_;
};

Node* compose(Composer& composer, std::string_view text) {
  if (text.size() > kMaxDocumentBytes)
    throw ParseError("YAML error at line 1: document larger than " + std::to_string(kMaxDocumentBytes) + " bytes");
  return composer.compose();
}

}  // namespace

Value load(std::string_view text) {
  Composer composer(text);
  Node* root = compose(composer, text);
  if (!root) return Value();
  return Constructor(composer.node_count(), composer.unknown_tags()).construct(root, 0, false);
}

Loaded load_with_source(std::string_view text) {
  Composer composer(text);
  Node* root = compose(composer, text);
  if (!root) return {};
  Loaded out;
  out.value = Constructor(composer.node_count(), composer.unknown_tags()).construct(root, 0, false);
  out.source = Constructor(composer.node_count(), composer.unknown_tags()).construct(root, 0, true);
  return out;
}

}  // namespace velmor::yaml
