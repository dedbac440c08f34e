// JSON read into a Value and written from one: the reader builds what converting nlohmann's own
// document builds, refuses what it refuses with the same reason, reads every shape whole at
// sizes where a reader that rescans its containers would crawl, and stops within an allowance
// that covers what it holds. These are checks of results, never of time.
#include <malloc.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "velmor/support/errors.hpp"
#include "velmor/support/json_text.hpp"
#include "velmor/support/json_reader.hpp"

// Every allocation of this program by its usable size, and the most held since a reset: what an
// allowance's estimate must not fall below. Never inlined, so that the compiler sees no free()
// of what a new-expression returned.
namespace {
std::atomic<int64_t> g_heap_live{0};
std::atomic<int64_t> g_heap_peak{0};

void heap_count(void* block, int64_t sign) {
  const int64_t live = g_heap_live.fetch_add(sign * static_cast<int64_t>(malloc_usable_size(block))) +
                       sign * static_cast<int64_t>(malloc_usable_size(block));
  int64_t peak = g_heap_peak.load();
  while (live > peak && !g_heap_peak.compare_exchange_weak(peak, live)) {
  }
}
}  // namespace

[[gnu::noinline]] void* operator new(size_t size) {
  void* block = std::malloc(size == 0 ? 1 : size);
  if (!block) throw std::bad_alloc();
  heap_count(block, 1);
  return block;
}
[[gnu::noinline]] void operator delete(void* block) noexcept {
  if (!block) return;
  heap_count(block, -1);
  std::free(block);
}
void operator delete(void* block, size_t) noexcept { operator delete(block); }
// The library's temporary buffers (std::stable_sort) come from the nothrow form and go back
// through the plain delete above, so it must take from the same heap (a sanitizer's own nothrow
// form would not).
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  try {
    return operator new(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void operator delete(void* block, const std::nothrow_t&) noexcept { operator delete(block); }

namespace velmor {
namespace {

// The record nlohmann's own document converts to, kinds and member order included.
Value through_document(const std::string& text) { return Value::from_json(nlohmann::ordered_json::parse(text)); }

// Kinds matter beyond equality (1 == 1.0 == true), so records are compared by kind as well.
void expect_same(const Value& a, const Value& b, const std::string& text) {
  ASSERT_EQ(a.kind(), b.kind()) << text;
  EXPECT_EQ(a.is_big_int(), b.is_big_int()) << text;
  EXPECT_EQ(a, b) << text;
  if (a.is_list())
    for (size_t i = 0; i < a.as_list().size(); ++i) expect_same(a.as_list()[i], b.as_list()[i], text);
  if (a.is_mapping())
    for (size_t i = 0; i < a.as_mapping().size(); ++i) {
      EXPECT_EQ(a.as_mapping().entries()[i].first, b.as_mapping().entries()[i].first) << text;
      expect_same(a.as_mapping().entries()[i].second, b.as_mapping().entries()[i].second, text);
    }
}

TEST(JsonTest, ReadsWhatTheDocumentConversionReads) {
  const std::vector<std::string> texts = {
      "0", "-0", "0.0", "-0.0", "1e2", "1E-2", "9223372036854775807", "-9223372036854775808",
      "9223372036854775808", "18446744073709551615", "1.7976931348623157e308", "5e-324", "true", "false", "null",
      R"("")", R"("caf\u00e9 \ud83d\ude00 \" \\ \/ \b\f\n\r\t")", "\"\xc3\xa9t\xc3\xa9\"", "[]", "{}",
      " [ 1 , [ ] , { } , [ [ ] ] ] ", R"({"a": {"b": [1, {"c": null}]}, "d": []})",
      R"({"a": 1, "b": 2, "a": 3, "b": {"x": 1}})", R"({"": 0, "1": 1, "true": 2})",
      R"([{"k": 1}, {"k": 2.5}, {"k": "v"}, {"k": [true]}])",
  };
  for (const std::string& text : texts) expect_same(Value::parse_json(text), through_document(text), text);
}

// Past both 64-bit ranges the document holds a float; the reader keeps the digits, as YAML does.
TEST(JsonTest, IntegersBeyondSixtyFourBitsAreKeptExact) {
  for (const std::string& text : std::vector<std::string>{"18446744073709551616", "-9223372036854775809", "10000000000000000000000",
                                 "-123456789012345678901234567890", std::string(300, '9')}) {
    const Value read = Value::parse_json("[" + text + "]").as_list().at(0);
    EXPECT_TRUE(read.is_big_int()) << text;
    EXPECT_EQ(read.int_text(), text);
  }
  // Written back exact, as a list item, a member and alone.
  const std::string big = "123456789012345678901234567890", text = "[" + big + ",-" + big + ",{\"id\":" + big + "},1.5]";
  EXPECT_EQ(json_text(Value::parse_json(text)), text);
  EXPECT_EQ(json_text(Value::integer(big)), big);
}

// json_text writes what the document's dump writes, text that is not UTF-8 included.
TEST(JsonTest, JsonTextIsWhatTheDocumentWrites) {
  using Json = nlohmann::ordered_json;
  const Value v = Mapping{{"t", "caf\u00e9 \"q\" \x01\n/"}, {"n", List{nullptr, true, -7, 18446744073709551615ull, 0.1, 1e16}},
                          {2.5, Mapping{}}, {"l", List{}}, {Value::timestamp("2024-05-01"), "d"}, {nullptr, std::nan("")}};
  EXPECT_EQ(json_text(v), v.to_json().dump());
  const Value bad = List{"a\xff\xc3" "b", Mapping{{"k\xfe", 1}}};
  EXPECT_EQ(json_text(bad, Json::error_handler_t::replace), bad.to_json().dump(-1, ' ', false, Json::error_handler_t::replace));
  EXPECT_EQ(json_text(bad, Json::error_handler_t::ignore), bad.to_json().dump(-1, ' ', false, Json::error_handler_t::ignore));
  EXPECT_THROW(json_text(bad), Json::type_error);
}

TEST(JsonTest, MalformedTextIsRefusedWithTheParsersReason) {
  const std::vector<std::string> texts = {
      "", " ", "{", "[1,]", R"({"a" 1})", R"({"a": 1,})", "[1] x", "01", "1.", "-", "+1", "nul", "[1 2]",
      "\"\xff\"", "\"\xc3\"", R"("\ud800")", R"("\x")", "\"a\nb\"", "1e400", "[-1e400]", R"({1: 2})", "'a'",
  };
  for (const std::string& text : texts) {
    std::string expected;
    try {
      ADD_FAILURE() << "nlohmann reads " << text << " as " << nlohmann::ordered_json::parse(text).dump();
    } catch (const nlohmann::json::exception& e) {
      expected = std::string("invalid JSON: ") + e.what();
    }
    try {
      (void)Value::parse_json(text);
      ADD_FAILURE() << "read " << text;
    } catch (const ValueError& e) {
      EXPECT_EQ(e.what(), expected) << text;
    }
  }
}

// nlohmann's lexer ends the text at a NUL byte between tokens; the reader refuses one wherever it is.
TEST(JsonTest, ANulByteAnywhereIsRefused) {
  using namespace std::string_literals;
  const std::vector<std::string> texts = {
      "{\"a\":1}\0{\"b\":"s, "\0"s, "1\0"s, "[1]\0"s, " \0 "s, "[1,\0 2]"s, "\"a\0b\""s, "{\"a\"\0:1}"s,
  };
  for (const std::string& text : texts) {
    try {
      const Value v = Value::parse_json(text);
      ADD_FAILURE() << "read " << text.size() << " bytes as " << v.to_json().dump();
    } catch (const ValueError& e) {
      EXPECT_NE(std::string(e.what()).find("NUL"), std::string::npos) << e.what();
    }
  }
}

// A top-level list or object of many siblings of one shape.
std::string many(const std::string& element, size_t count, bool keyed = false) {
  std::string text(1, keyed ? '{' : '[');
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) text += ',';
    text += keyed ? "\"k" + std::to_string(i) + "\":" + element : element;
  }
  return text + (keyed ? '}' : ']');
}

TEST(JsonTest, EveryShapeOfManySiblingsIsReadWhole) {
  constexpr size_t kCount = 200'000;
  const std::string deep = std::string(kMaxJsonDepth - 1, '[') + std::string(kMaxJsonDepth - 1, ']');
  const std::vector<std::pair<std::string, size_t>> shapes = {
      {many("{}", kCount), kCount},       {many("[]", kCount), kCount},  {many("0", kCount), kCount},
      {many("\"t\"", kCount), kCount},    {many("{}", kCount, true), kCount}, {many(deep, 200), 200},
  };
  for (const auto& [text, count] : shapes) {
    const Value v = Value::parse_json(text);
    EXPECT_EQ(v.is_list() ? v.as_list().size() : v.as_mapping().size(), count) << text.substr(0, 20);
    EXPECT_EQ(v.to_json().dump(), text) << "written back as it came";
    EXPECT_EQ(json_text(v), text);
  }
  const Value keyed = Value::parse_json(many("{}", kCount, true));
  EXPECT_EQ(keyed.as_mapping().entries().back().first, Value("k" + std::to_string(kCount - 1)));
  EXPECT_THROW(Value::parse_json(many("[" + deep + "]", 3)), ValueError) << "one level past the limit";
}

TEST(JsonTest, ManyKeysAreWrittenInOrderAsTheDocumentWritesThem) {
  Mapping keys;
  std::string expected = "{";
  for (int i = 0; i < 100'000; ++i) {
    const std::string key = std::string("k").append(std::to_string(i));
    keys.set(key, i);
    expected.append("\"").append(key).append("\":").append(std::to_string(i)).append(",");
  }
  // Keys of other kinds written as a text already there: one member, in the first place, with
  // the later value.
  keys.set(7, "seven");
  keys.set(true, List{1});
  keys.set("true", "text");
  keys.set(1.5, nullptr);
  keys.set("1.5", 2);
  EXPECT_EQ(Value(keys).to_json().dump(), expected + R"("7":"seven","true":"text","1.5":2})");
  EXPECT_EQ(json_text(Value(keys)), expected + R"("7":"seven","true":"text","1.5":2})");

  const Value few = Mapping{{"b", List{1, 2.5}}, {1, Mapping{{"x", ""}}}, {"1", "one"}, {"e", Mapping{}}};
  nlohmann::ordered_json document = nlohmann::ordered_json::object();
  document["b"] = nlohmann::ordered_json::array({1, 2.5});
  document["1"] = nlohmann::ordered_json::object({{"x", ""}});
  document["1"] = "one";
  document["e"] = nlohmann::ordered_json::object();
  for (int indent : {-1, 0, 2}) EXPECT_EQ(few.to_json().dump(indent), document.dump(indent)) << indent;
}

// An allowance with a fixed total; it records what was asked.
struct Allowance {
  size_t total;
  size_t granted = 0;
  std::vector<size_t> asks{};
  JsonAllowance function() {
    return [this](size_t bytes) {
      asks.push_back(bytes);
      if (bytes > total - granted) return false;
      granted += bytes;
      return true;
    };
  }
};

TEST(JsonTest, AnAllowanceBoundsTheRecordBeforeItIsBuilt) {
  const std::string zeros = many("0", 100'000);
  Allowance ample{size_t{1} << 30};
  EXPECT_EQ(Value::parse_json(zeros, ample.function()), Value::parse_json(zeros));
  EXPECT_GE(ample.granted, 100'000 * sizeof(Value)) << "each value's place, at least";
  EXPECT_LE(ample.asks.size(), 200u) << "a large record asks in large steps";
  for (size_t ask : ample.asks) EXPECT_LE(ask, kJsonAllowanceMaxAsk);

  Allowance tight{size_t{1} << 20};
  EXPECT_THROW(Value::parse_json(zeros, tight.function()), JsonBoundError);
  EXPECT_LE(tight.granted, size_t{1} << 20);
  EXPECT_GT(tight.granted + tight.asks.back(), size_t{1} << 20) << "it stopped at the first refusal";

  const std::string text = "\"" + std::string(1 << 20, 'x') + "\"";
  Allowance for_text{size_t{16} << 20};
  EXPECT_EQ(Value::parse_json(text, for_text.function()).as_string().size(), size_t{1} << 20);
  EXPECT_GE(for_text.granted, size_t{4} << 20) << "the text and the parser's buffers";
  EXPECT_GE(for_text.asks.front(), size_t{3} << 20) << "the buffers are counted before the parser fills them";

  Allowance small{size_t{1} << 20};
  EXPECT_EQ(Value::parse_json(R"({"jsonrpc": "2.0", "id": 1, "method": "ping"})", small.function()).get("id"), Value(1));
  EXPECT_LE(small.granted, size_t{4096}) << "a small record takes little";

  Allowance none{0};
  try {
    (void)Value::parse_json(zeros, none.function());
    ADD_FAILURE() << "read without room";
  } catch (const ValueError& e) {  // a refusal is a ValueError to callers that do not tell it apart
    EXPECT_TRUE(dynamic_cast<const JsonBoundError*>(&e));
  }
}

// The most the heap held above its level at the start while `read` ran.
template <class Read>
int64_t heap_peak_while(const Read& read) {
  const int64_t before = g_heap_live.load();
  g_heap_peak.store(before);
  read();
  return g_heap_peak.load() - before;
}

TEST(JsonTest, TheAllowanceCoversWhatTheReadingHoldsAtItsPeak) {
  const std::string keys = many("0", 200'000, true);
  const std::vector<std::string> texts = {
      R"({"jsonrpc": "2.0", "id": 1, "method": "ping"})",
      std::string(999, '[') + std::string(999, ']'),
      std::string(500, '[') + "{\"a\":" + std::string(498, '[') + std::string(498, ']') + "}" + std::string(500, ']'),
      keys,
      many("0", 200'000),
      many("\"" + std::string(100, 't') + "\"", 20'000),
      "\"" + std::string(size_t{1} << 20, 'x') + "\"",
      many("18446744073709551615", 200'000),  // integers whose digits are a text of their own
      many("0", 2'000'000),  // a list's gathering blocks just after their map doubled
  };
  for (const std::string& text : texts) {
    Allowance ample{size_t{1} << 34};
    const int64_t held = heap_peak_while([&] { (void)Value::parse_json(text, ample.function()); });
    EXPECT_GE(static_cast<int64_t>(ample.granted), held) << text.substr(0, 30) << " (" << text.size() << " bytes)";
  }
}

TEST(JsonTest, AMalformedTokenIsQuotedInTheErrorOnlyToAShortPrefix) {
  constexpr size_t kToken = size_t{4} << 20;
  const std::string digits(kToken, '7');
  struct Case {
    std::string text;
    bool quoted;  // the parser's reason quotes the token (else it names only its kind)
  };
  const std::vector<Case> cases = {
      {"[" + digits + "e9]", true},                              // a number too big for a double
      {"[" + digits + "]", true},                                // likewise, as an integer
      {"[1, \"" + std::string(kToken, 'x'), true},               // a text never closed
      {"[\"" + std::string(kToken, 'x') + "\n\"]", true},         // a raw control character
      {"[\"" + std::string(kToken, 'x') + "\\q\"]", true},       // an escape that is none
      {"[" + digits + ".x]", true},                              // a number with a malformed tail
      {"{\"a\" \"" + std::string(kToken, 'x') + "\"}", false},     // a well-formed text out of place
  };
  for (const Case& c : cases) {
    Allowance ample{size_t{1} << 34};
    std::string message;
    const int64_t held = heap_peak_while([&] {
      try {
        (void)Value::parse_json(c.text, ample.function());
        ADD_FAILURE() << "read " << c.text.substr(0, 30);
      } catch (const JsonBoundError&) {
        ADD_FAILURE() << "refused for room " << c.text.substr(0, 30);
      } catch (const ValueError& e) {
        message = e.what();
      }
    });
    EXPECT_LT(message.size(), 400u) << message.substr(0, 400);
    if (c.quoted) {
      EXPECT_NE(message.find("(cut, "), std::string::npos) << message.substr(0, 400);
    }
    EXPECT_GE(static_cast<int64_t>(ample.granted), held) << c.text.substr(0, 30);
  }
  // A short token is quoted whole, as the parser writes it.
  try {
    (void)Value::parse_json("[1, \"ab\ncd\"]");
    ADD_FAILURE() << "read a raw line break";
  } catch (const ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("last read: '\"ab<U+000A>'"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace velmor
