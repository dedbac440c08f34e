#include "velmor/support/value.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>

#include "velmor/support/errors.hpp"
#include "velmor/support/json_text.hpp"
#include "velmor/support/keyed_hash.hpp"
#include "velmor/support/pytext.hpp"
#include "velmor/support/yaml/resolver.hpp"

namespace velmor {

namespace {

constexpr size_t kIndexThreshold = 8;  // below this a linear scan beats hashing

const Value& null_value() {
  static const Value null;
  return null;
}

// Exact decimal digits of an integral double (no exponent, no point).
std::string integral_double_text(double d) {
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed, 0);
  return std::string(buf, r.ptr);
}

bool is_integral(double d) { return std::isfinite(d) && std::trunc(d) == d; }

constexpr double kTwo63 = 9223372036854775808.0;
bool fits_int64(double d) { return d >= -kTwo63 && d < kTwo63; }

// What a timestamp stands for, as the dynamic-language tools compare the dates and date-times
// their YAML loader makes: a date by its day, a date-time with an offset by its instant, one
// without by its fields (so 43.10 and 43.1 seconds are one time). A date never equals a
// date-time, nor a date-time with an offset one without. A text that names no real time
// (only a hand-built Value holds one) stands for itself.
struct TimestampIdentity {
  enum class Kind { Text, Date, LocalTime, Instant } kind;
  int64_t count;  // days, or microseconds since 1970-01-01 (as if UTC for a local time)
  std::string_view text;

  explicit TimestampIdentity(std::string_view source) : kind(Kind::Text), count(0), text(source) {
    auto t = yaml::detail::parse_timestamp(source);
    if (!t || !yaml::detail::is_real(*t)) return;
    namespace chrono = std::chrono;
    const chrono::year_month_day date{chrono::year(t->year), chrono::month(static_cast<unsigned>(t->month)),
                                      chrono::day(static_cast<unsigned>(t->day))};
    const int64_t days = chrono::sys_days(date).time_since_epoch().count();
    if (!t->has_time) {
      kind = Kind::Date;
      count = days;
      return;
    }
    kind = t->has_zone ? Kind::Instant : Kind::LocalTime;
    const int64_t seconds = ((days * 24 + t->hour) * 60 + t->minute - t->offset_minutes) * 60 + t->second;
    count = seconds * 1'000'000 + t->microsecond;
  }

  bool operator==(const TimestampIdentity& o) const {
    return kind == o.kind && (kind == Kind::Text ? text == o.text : count == o.count);
  }
  size_t hash() const {
    return kind == Kind::Text ? keyed_hash(text) : keyed_hash(static_cast<uint64_t>(count)) ^ static_cast<size_t>(kind);
  }
};

}  // namespace

// ---------------------------------------------------------------- Mapping

Mapping::Mapping(std::initializer_list<Entry> entries) {
  for (const auto& [k, v] : entries) set(k, v);
}

std::optional<size_t> Mapping::index_of(const Value& key) const {
  if (index_.empty()) {
    for (size_t i = 0; i < entries_.size(); ++i)
      if (entries_[i].first == key) return i;
    key.key_hash();  // a list or mapping key is refused even when the mapping is small
    return std::nullopt;
  }
  size_t mask = index_.size() - 1;
  for (size_t slot = key.key_hash() & mask;; slot = (slot + 1) & mask) {
    uint32_t pos = index_[slot];
    if (pos == 0) return std::nullopt;
    if (entries_[pos - 1].first == key) return pos - 1;
  }
}

void Mapping::index_insert(size_t position) {
  size_t mask = index_.size() - 1;
  size_t slot = entries_[position].first.key_hash() & mask;
  while (index_[slot] != 0) slot = (slot + 1) & mask;
  index_[slot] = static_cast<uint32_t>(position + 1);
}

void Mapping::rebuild_index() {
  index_.clear();
  if (entries_.size() <= kIndexThreshold) return;
  index_.assign(std::bit_ceil(entries_.size() * 2), 0);
  for (size_t i = 0; i < entries_.size(); ++i) index_insert(i);
}

const Value* Mapping::find(const Value& key) const {
  auto i = index_of(key);
  return i ? &entries_[*i].second : nullptr;
}

Value* Mapping::find(const Value& key) {
  auto i = index_of(key);
  return i ? &entries_[*i].second : nullptr;
}

Value& Mapping::set(Value key, Value value) {
  if (Value* existing = find(key)) return *existing = std::move(value);
  entries_.emplace_back(std::move(key), std::move(value));
  if (entries_.size() > kIndexThreshold && entries_.size() * 2 > index_.size())
    rebuild_index();
  else if (!index_.empty())
    index_insert(entries_.size() - 1);
  return entries_.back().second;
}

bool Mapping::erase(const Value& key) {
  auto i = index_of(key);
  if (!i) return false;
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(*i));
  rebuild_index();
  return true;
}

bool Mapping::operator==(const Mapping& other) const {
  if (size() != other.size()) return false;
  for (const auto& [k, v] : entries_) {
    const Value* o = other.find(k);
    if (!o || !(*o == v)) return false;
  }
  return true;
}

// ---------------------------------------------------------------- Value

Value::Value(unsigned long i) : Value(static_cast<unsigned long long>(i)) {}

Value::Value(unsigned long long i) {
  if (i <= static_cast<unsigned long long>(INT64_MAX))
    data_ = static_cast<int64_t>(i);
  else
    data_ = BigInt{std::to_string(i)};
}

Value Value::integer(std::string_view text) {
  std::string_view digits = text;
  bool negative = !digits.empty() && digits[0] == '-';
  if (negative || (!digits.empty() && digits[0] == '+')) digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    throw ValueError("invalid integer text: '" + std::string(text) + "'");
  while (digits.size() > 1 && digits[0] == '0') digits.remove_prefix(1);
  std::string normal = std::string(negative && digits != "0" ? "-" : "").append(digits);
  int64_t small = 0;
  auto r = std::from_chars(normal.data(), normal.data() + normal.size(), small);
  Value v;
  if (r.ec == std::errc() && r.ptr == normal.data() + normal.size())
    v.data_ = small;
  else
    v.data_ = BigInt{std::move(normal)};
  return v;
}

Value Value::timestamp(std::string text) {
  Value v;
  v.data_ = Timestamp{std::move(text)};
  return v;
}

Value::Kind Value::kind() const {
  // One entry per alternative of data_, in order.
  static constexpr Kind kKinds[] = {Kind::Null, Kind::Bool,    Kind::Int, Kind::Float,    Kind::String,
                                    Kind::List, Kind::Mapping, Kind::Int, Kind::Timestamp};
  static_assert(std::size(kKinds) == std::variant_size_v<decltype(data_)>);
  // A variant left without a value by a throwing assignment reads as null.
  return data_.valueless_by_exception() ? Kind::Null : kKinds[data_.index()];
}

namespace {
const char* kind_name(Value::Kind k) {
  switch (k) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return "boolean";
    case Value::Kind::Int: return "integer";
    case Value::Kind::Float: return "float";
    case Value::Kind::String: return "text";
    case Value::Kind::List: return "list";
    case Value::Kind::Mapping: return "mapping";
    case Value::Kind::Timestamp: return "timestamp";
  }
  return "value";
}

[[noreturn]] void wrong_kind(const Value& v, const char* wanted) {
  throw TypeError(std::string("expected ") + wanted + ", got " + kind_name(v.kind()));
}
}  // namespace

bool Value::as_bool() const {
  if (auto* b = std::get_if<bool>(&data_)) return *b;
  wrong_kind(*this, "boolean");
}

int64_t Value::as_int() const {
  if (auto* i = std::get_if<int64_t>(&data_)) return *i;
  if (is_big_int()) throw TypeError("integer " + int_text() + " does not fit in 64 bits");
  wrong_kind(*this, "integer");
}

bool Value::is_big_int() const { return std::holds_alternative<BigInt>(data_); }

std::string Value::int_text() const {
  if (auto* b = std::get_if<BigInt>(&data_)) return b->digits;
  return std::to_string(as_int());
}

double Value::as_float() const {
  if (auto* d = std::get_if<double>(&data_)) return *d;
  if (auto* i = std::get_if<int64_t>(&data_)) return static_cast<double>(*i);
  if (auto* b = std::get_if<bool>(&data_)) return *b ? 1.0 : 0.0;
  if (auto* big = std::get_if<BigInt>(&data_)) return std::strtod(big->digits.c_str(), nullptr);
  wrong_kind(*this, "number");
}

const std::string& Value::as_string() const {
  if (auto* s = std::get_if<std::string>(&data_)) return *s;
  wrong_kind(*this, "text");
}

const std::string& Value::timestamp_text() const {
  if (auto* t = std::get_if<Timestamp>(&data_)) return t->text;
  wrong_kind(*this, "timestamp");
}

const List& Value::as_list() const {
  if (auto* l = std::get_if<List>(&data_)) return *l;
  wrong_kind(*this, "list");
}

List& Value::as_list() {
  if (auto* l = std::get_if<List>(&data_)) return *l;
  wrong_kind(*this, "list");
}

const Mapping& Value::as_mapping() const {
  if (auto* m = std::get_if<Mapping>(&data_)) return *m;
  wrong_kind(*this, "mapping");
}

Mapping& Value::as_mapping() {
  if (auto* m = std::get_if<Mapping>(&data_)) return *m;
  wrong_kind(*this, "mapping");
}

const Value* Value::find(const Value& key) const {
  auto* m = std::get_if<Mapping>(&data_);
  return m ? m->find(key) : nullptr;
}

const Value& Value::get(const Value& key) const {
  const Value* v = find(key);
  return v ? *v : null_value();
}

bool Value::truthy() const {
  switch (kind()) {
    case Kind::Null: return false;
    case Kind::Bool: return std::get<bool>(data_);
    case Kind::Int: return is_big_int() || std::get<int64_t>(data_) != 0;
    case Kind::Float: return std::get<double>(data_) != 0.0;
    case Kind::String: return !std::get<std::string>(data_).empty();
    case Kind::List: return !std::get<List>(data_).empty();
    case Kind::Mapping: return !std::get<Mapping>(data_).empty();
    case Kind::Timestamp: return true;
  }
  return false;
}

namespace {

bool is_numeric(const Value& v) { return v.is_bool() || v.is_number(); }

// The sign of a three-way comparison's result.
int sign_of(int c) { return (c > 0) - (c < 0); }

// Compares two integers beyond 64 bits by their normalised digits.
int compare_big(std::string_view x, std::string_view y) {
  const bool nx = x[0] == '-', ny = y[0] == '-';
  if (nx != ny) return nx ? -1 : 1;
  const int magnitude = x.size() != y.size() ? (x.size() < y.size() ? -1 : 1) : sign_of(x.compare(y));
  return nx ? -magnitude : magnitude;
}

// Three-way comparison of two numbers (booleans as 0/1); NaN compares equal to itself, so that
// a NaN key can be found again, and above every other number, so that it is no other key.
// Exact: an integer beyond 64 bits meets a float as the exact integer the float is (when it
// lies beyond 64 bits too) or by its sign (when the float lies within them, or is infinite), so
// that no two distinct integers are both equal to one float.
int compare_numbers(const Value& a, const Value& b) {
  const bool nan_a = a.is_float() && std::isnan(a.as_float()), nan_b = b.is_float() && std::isnan(b.as_float());
  if (nan_a || nan_b) return nan_a == nan_b ? 0 : (nan_a ? 1 : -1);
  if (a.is_big_int() || b.is_big_int()) {
    if (a.is_big_int() && b.is_big_int()) return compare_big(a.int_text(), b.int_text());
    const Value& big = a.is_big_int() ? a : b;
    const Value& other = a.is_big_int() ? b : a;
    const int from_a = a.is_big_int() ? 1 : -1;
    if (other.is_float()) {
      const double d = other.as_float();
      if (std::isinf(d)) return from_a * (d > 0 ? -1 : 1);
      if (!fits_int64(d)) return from_a * compare_big(big.int_text(), integral_double_text(d));
    }
    // The other lies within 64 bits, and the big integer beyond them on one side.
    return from_a * (big.int_text()[0] == '-' ? -1 : 1);
  }
  auto wide = [](const Value& v) -> long double {
    if (v.is_bool()) return v.as_bool() ? 1 : 0;
    if (v.is_int()) return static_cast<long double>(v.as_int());
    return v.as_float();
  };
  long double x = wide(a), y = wide(b);
  return (x > y) - (x < y);
}

}  // namespace

bool Value::operator==(const Value& other) const {
  // Mapping keys are texts nearly always: compared first, without the kinds' dispatch.
  const auto* text = std::get_if<std::string>(&data_);
  const auto* other_text = std::get_if<std::string>(&other.data_);
  if (text && other_text) return *text == *other_text;
  if (is_numeric(*this) && is_numeric(other)) return compare_numbers(*this, other) == 0;
  if (kind() != other.kind()) return false;
  switch (kind()) {
    case Kind::Null: return true;
    case Kind::String: return as_string() == other.as_string();
    case Kind::Timestamp: return TimestampIdentity(timestamp_text()) == TimestampIdentity(other.timestamp_text());
    case Kind::List: return as_list() == other.as_list();
    case Kind::Mapping: return as_mapping() == other.as_mapping();
    default: return false;
  }
}

// Every kind hashes under the process's secret key (see keyed_hash.hpp), so that no keys can
// be chosen to pile up in a mapping's index. Equal numbers hash alike: an integral float or a
// boolean as the 64-bit integer it equals, an integer beyond 64 bits and an integral float
// beyond them by their exact digits (distinct digits, never one double they round to, which
// many keys would share). An integer is never infinite, so its digits are all its hash needs.
size_t Value::key_hash() const {
  if (const auto* text = std::get_if<std::string>(&data_)) return keyed_hash(*text);
  constexpr uint64_t kNull = 0x9e3779b97f4a7c15ULL, kNaN = 0x7ff8000000000000ULL;
  const auto bits_hash = [](double d) { return keyed_hash(std::bit_cast<uint64_t>(d)); };
  switch (kind()) {
    case Kind::Null: return keyed_hash(kNull);
    case Kind::Bool: return keyed_hash(uint64_t{as_bool()});
    case Kind::Int: {
      if (const auto* big = std::get_if<BigInt>(&data_)) return keyed_hash(big->digits);
      return keyed_hash(static_cast<uint64_t>(as_int()));
    }
    case Kind::Float: {
      const double d = as_float();
      if (std::isnan(d)) return keyed_hash(kNaN);
      if (!is_integral(d)) return bits_hash(d);
      if (fits_int64(d)) return keyed_hash(static_cast<uint64_t>(static_cast<int64_t>(d)));
      return keyed_hash(integral_double_text(d));
    }
    case Kind::Timestamp: return TimestampIdentity(timestamp_text()).hash() ^ 0x5bd1e995;
    case Kind::String:  // answered above
    case Kind::List:
    case Kind::Mapping: break;
  }
  throw TypeError(std::string("unhashable key: ") + kind_name(kind()));
}

int compare_keys(const Value& a, const Value& b) {
  if (is_numeric(a) && is_numeric(b)) return compare_numbers(a, b);
  if (a.is_string() && b.is_string()) {
    int c = a.as_string().compare(b.as_string());  // UTF-8 byte order is code point order
    return (c > 0) - (c < 0);
  }
  if (a.is_timestamp() && b.is_timestamp()) {
    // By what they denote; a date against a date-time, or a date-time with an offset against
    // one without, has no order.
    const TimestampIdentity x(a.timestamp_text()), y(b.timestamp_text());
    using K = TimestampIdentity::Kind;
    if (x.kind == K::Text || y.kind == K::Text) {
      int c = a.timestamp_text().compare(b.timestamp_text());
      return (c > 0) - (c < 0);
    }
    if (x.kind != y.kind)
      throw TypeError("cannot order the timestamps " + a.timestamp_text() + " and " + b.timestamp_text());
    return (x.count > y.count) - (x.count < y.count);
  }
  throw TypeError(std::string("cannot order keys of kinds ") + kind_name(a.kind()) + " and " +
                  kind_name(b.kind()));
}

std::vector<const Mapping::Entry*> sorted_entries(const Mapping& m) {
  std::vector<const Mapping::Entry*> out;
  out.reserve(m.size());
  for (const auto& e : m) out.push_back(&e);
  // Every pair must be comparable, even when the sort would not happen to compare them.
  for (size_t i = 1; i < out.size(); ++i) compare_keys(out[0]->first, out[i]->first);
  std::stable_sort(out.begin(), out.end(),
                   [](const auto* x, const auto* y) { return compare_keys(x->first, y->first) < 0; });
  return out;
}

// ---------------------------------------------------------------- JSON

Value Value::from_json(const nlohmann::ordered_json& j) {
  using T = nlohmann::ordered_json::value_t;
  switch (j.type()) {
    case T::null:
    case T::discarded: return Value();
    case T::boolean: return Value(j.get<bool>());
    case T::number_integer: return Value(j.get<int64_t>());
    case T::number_unsigned: return Value(j.get<unsigned long long>());
    case T::number_float: return Value(j.get<double>());
    case T::string: return Value(j.get<std::string>());
    case T::array: {
      List l;
      l.reserve(j.size());
      for (const auto& item : j) l.push_back(from_json(item));
      return Value(std::move(l));
    }
    case T::object: {
      Mapping m;
      for (const auto& [k, v] : j.items()) m.set(Value(k), from_json(v));
      return Value(std::move(m));
    }
    case T::binary: break;
  }
  throw TypeError("unsupported JSON value");
}

namespace {

std::string json_key_text(const Value& key) {
  switch (key.kind()) {
    case Value::Kind::String: return key.as_string();
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return key.as_bool() ? "true" : "false";
    case Value::Kind::Int: return key.int_text();
    case Value::Kind::Timestamp: return key.timestamp_text();
    case Value::Kind::Float: {
      double d = key.as_float();
      if (std::isnan(d)) return "NaN";
      if (std::isinf(d)) return d < 0 ? "-Infinity" : "Infinity";
      return pytext::float_repr(d);
    }
    default: throw TypeError("unhashable key in JSON object");
  }
}

}  // namespace

namespace {

// A mapping's JSON members in its order, each key by its text form. Distinct texts are distinct
// keys; a key of another kind may be written as one already there (1 and "1"), and then, as in
// any JSON object, the later value wins, at the first one's place.
std::vector<std::pair<std::string, const Value*>> json_members(const Mapping& m) {
  std::vector<std::pair<std::string, const Value*>> members;
  members.reserve(m.size());
  const bool texts_only = std::all_of(m.begin(), m.end(), [](const Mapping::Entry& e) { return e.first.is_string(); });
  KeyedMap<std::string, size_t> written;
  for (const auto& [k, v] : m) {
    std::string key = json_key_text(k);
    if (!texts_only) {
      auto [at, fresh] = written.try_emplace(key, members.size());
      if (!fresh) {
        members[at->second].second = &v;
        continue;
      }
    }
    members.emplace_back(std::move(key), &v);
  }
  return members;
}

using Json = nlohmann::ordered_json;

// JSON text written from the record itself, so that an integer beyond 64 bits, which a document
// holds only as a float, keeps its digits. Every other scalar and every key goes through
// nlohmann's own writer (the one Json::dump uses), so the text is what dump() gives otherwise.
class JsonTextWriter {
 public:
  JsonTextWriter(std::string& out, Json::error_handler_t invalid_utf8)
      : out_(out), scalars_(nlohmann::detail::output_adapter<char, std::string>(out), ' ', invalid_utf8) {}

  void write(const Value& v) {
    switch (v.kind()) {
      case Value::Kind::List: {
        out_ += '[';
        bool first = true;
        for (const Value& item : v.as_list()) {
          if (!std::exchange(first, false)) out_ += ',';
          write(item);
        }
        out_ += ']';
        return;
      }
      case Value::Kind::Mapping: {
        out_ += '{';
        bool first = true;
        const auto member = [&](const std::string& key, const Value& value) {
          if (!std::exchange(first, false)) out_ += ',';
          write_text(key);
          out_ += ':';
          write(value);
        };
        const Mapping& m = v.as_mapping();
        if (std::all_of(m.begin(), m.end(), [](const Mapping::Entry& e) { return e.first.is_string(); })) {
          for (const auto& [key, value] : m) member(key.as_string(), value);
        } else {
          for (const auto& [key, value] : json_members(m)) member(key, *value);
        }
        out_ += '}';
        return;
      }
      case Value::Kind::String: return write_text(v.as_string());
      case Value::Kind::Timestamp: return write_text(v.timestamp_text());
      default:
        if (v.is_big_int()) {
          out_ += v.int_text();
        } else {
          scalars_.dump(v.to_json(), false, false, 0);  // null, a boolean, a number: nothing allocated
        }
    }
  }

 private:
  // One text node, its storage reused, so that a text is copied once and nothing allocated anew.
  void write_text(const std::string& text) {
    text_.get_ref<std::string&>() = text;
    scalars_.dump(text_, false, false, 0);
  }

  std::string& out_;
  nlohmann::detail::serializer<Json> scalars_;
  Json text_ = "";
};

}  // namespace

nlohmann::ordered_json Value::to_json() const {
  switch (kind()) {
    case Kind::Null: return nullptr;
    case Kind::Bool: return as_bool();
    case Kind::Int:
      if (is_big_int()) return nlohmann::ordered_json::parse(int_text(), nullptr, true);
      return as_int();
    case Kind::Float: return as_float();
    case Kind::String: return as_string();
    case Kind::Timestamp: return timestamp_text();
    case Kind::List: {
      auto arr = nlohmann::ordered_json::array();
      for (const auto& item : as_list()) arr.push_back(item.to_json());
      return arr;
    }
    case Kind::Mapping: {
      // Members go straight into the object's vector: its operator[] would scan it for each key.
      auto obj = nlohmann::ordered_json::object();
      auto& members = obj.get_ref<nlohmann::ordered_json::object_t&>();
      std::vector<std::pair<std::string, const Value*>> written = json_members(as_mapping());
      members.reserve(written.size());
      for (auto& [key, value] : written) members.emplace_back(std::move(key), value->to_json());
      return obj;
    }
  }
  return nullptr;
}

// Declared in support/json_text.hpp; written here beside to_json, whose text it keeps.
std::string json_text(const Value& value, nlohmann::ordered_json::error_handler_t invalid_utf8) {
  std::string out;
  JsonTextWriter(out, invalid_utf8).write(value);
  return out;
}

}  // namespace velmor
