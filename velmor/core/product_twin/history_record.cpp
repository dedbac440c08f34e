/*
 * Parses one results-history line into a HistoryRecord, which keeps one copy of the line plus
 * small entries. Each entry is either an offset and length into that text or a parsed number,
 * tagged with a key id from a HistoryKeys table that records parsed together share.
 * parse_history_line stores raw and timestamp, then one entry per key=value field with a
 * lowercased key, and finally pairs domain and type. HistoryKeys hands out ids, guesses each
 * line's next key from the previous key order, and tracks which entry holds each key on the
 * current line; begin_line must therefore precede a line's sets. history_sort_key orders records
 * by their timestamp text.
 */
#include "velmor/core/product_twin/history_record.hpp"

#include <algorithm>

#include "velmor/core/product_twin/iso_time.hpp"
#include "velmor/support/pytext.hpp"
#include "velmor/support/text.hpp"

namespace velmor::product_twin {

using namespace std::chrono;

namespace {

// A cheap look at the first character that is not white space: only then can the text read
// as a number (a sign, a digit, ".", inf, nan, or any non-ASCII digit or blank).
bool may_be_number(std::string_view text) {
  // Leading white space is skipped, and only the first other byte is inspected; the real parse is
  // left to pytext::parse_float.
  for (unsigned char c : text) {
    if (c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1c && c <= 0x1f)) continue;
    return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'i' || c == 'I' || c == 'n' ||
           c == 'N' || c >= 0x80;
  }
  return false;
}

// Pure ASCII takes the cheap lowercase; other keys are decoded and lowercased by Unicode rules, so
// "CD" and "Cd" share one id.
std::string lower_key(std::string_view key) {
  const bool ascii = std::all_of(key.begin(), key.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  return ascii ? text::ascii_lower(key) : text::lower(text::decode_utf8(key));
}

// The search resumes at the erase point, so adjacent repeats go too: "simulated:simulated:aero"
// becomes "aero".
void remove_all(std::string& text, std::string_view part) {
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at))
    text.erase(at, part.size());
}

// Undated records get midnight of 1 January, year 1, as their key.
const HistorySortKey kUndated{local_days(year{1} / January / 1).time_since_epoch()};

// The old compact form YYYYMMDDTHHMMSS at the start of the text, whatever follows: its
// date-time, or the undated key when the digits form none; std::nullopt for another shape.
std::optional<HistorySortKey> compact_key(std::string_view text) {
  // Needs at least 15 bytes with "T" at index 8, matching YYYYMMDDTHHMMSS.
  if (text.size() < 15 || text[8] != 'T') return std::nullopt;
  int n[6] = {0, 0, 0, 0, 0, 0};
  const int widths[6] = {4, 2, 2, 2, 2, 2};
  std::size_t pos = 0;
  for (int i = 0; i < 6; ++i) {
    if (i == 3) ++pos;  // the "T"
    for (int k = 0; k < widths[i]; ++k, ++pos) {
      if (text[pos] < '0' || text[pos] > '9') return std::nullopt;
      n[i] = n[i] * 10 + (text[pos] - '0');
    }
  }
  const year_month_day ymd{year{n[0]}, month{static_cast<unsigned>(n[1])}, day{static_cast<unsigned>(n[2])}};
  // Digits that form no real date-time still count as this shape: "20250230T101500" gets the
  // undated key instead of std::nullopt.
  if (n[0] < 1 || !ymd.ok() || n[3] > 23 || n[4] > 59 || n[5] > 59) return kUndated;
  // The fields are combined as a plain local date-time, with no zone offset applied.
  return HistorySortKey{local_days(ymd).time_since_epoch()} + hours(n[3]) + minutes(n[4]) + seconds(n[5]);
}

// Room for the texts a record makes beside its line ("simulated:" and a domain name), so that
// they seldom make the line's copy grow.
constexpr std::size_t kMadeTextRoom = 24;

}  // namespace

// The fixed keys take the first ids in this order. last_ is then cleared so that the first real
// key does not count as following "type".
HistoryKeys::HistoryKeys() {
  for (const char* fixed : {"raw", "timestamp", "domain", "type"}) id(fixed);
  last_ = kNone;
}

// Tries the key that followed the previous key last time (next_[last_]) before the hash lookup, so
// lines with the same field order skip hashing. A new key is appended to names_, next_ and places_
// together, which keeps the three indexed by the same id.
std::uint32_t HistoryKeys::id(std::string_view key) {
  std::uint32_t found = last_ == kNone ? kNone : next_[last_];
  if (found == kNone || names_[found] != key) {
    if (const auto it = ids_.find(key); it != ids_.end()) {
      found = it->second;
    } else {
      found = static_cast<std::uint32_t>(names_.size());
      ids_.emplace(names_.emplace_back(key), found);
      next_.push_back(kNone);
      places_.emplace_back();
    }
  }
  if (last_ != kNone) next_[last_] = found;
  return last_ = found;
}

// Each place carries the line number it was set on. A place stamped with an older line is reset to
// kNone, so no table-wide clear is needed per line.
std::uint32_t& HistoryKeys::entry_on_line(std::uint32_t id) {
  Place& place = places_[id];
  if (place.line != line_) place = {line_, kNone};
  return place.entry;
}

std::optional<std::uint32_t> HistoryKeys::find(std::string_view key) const {
  const auto it = ids_.find(key);
  return it == ids_.end() ? std::nullopt : std::optional<std::uint32_t>(it->second);
}

// A linear scan, since a record holds only its line's fields plus the fixed ones.
const HistoryRecord::Entry* HistoryRecord::entry_of(std::uint32_t key) const {
  const auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.key == key; });
  return it == entries_.end() ? nullptr : &*it;
}

const HistoryRecord::Entry* HistoryRecord::entry(std::string_view key) const {
  const std::optional<std::uint32_t> id = keys_->find(key);
  return id ? entry_of(*id) : nullptr;
}

// A length equal to kNumber marks an entry that holds a number instead of text.
Value HistoryRecord::value_of(const Entry& e) const {
  return e.length == kNumber ? Value(e.number) : Value(text_of(e));
}

Value HistoryRecord::get(std::string_view key) const {
  const Entry* e = entry(key);
  return e ? value_of(*e) : Value();
}

std::optional<std::string_view> HistoryRecord::text(std::string_view key) const {
  const Entry* e = entry(key);
  if (!e || e->length == kNumber) return std::nullopt;
  return text_of(*e);
}

Mapping HistoryRecord::to_mapping() const {
  Mapping out;
  for (const Entry& e : entries_) out.set(Value(keys_->name(e.key)), value_of(e));
  return out;
}

// text_ starts with a copy of the line, so offsets measured against line are also valid in text_.
// Made texts are appended after it.
HistoryRecord parse_history_line(std::string_view line, const std::shared_ptr<HistoryKeys>& keys) {
  HistoryRecord rec;
  rec.text_.reserve(line.size() + kMadeTextRoom);
  rec.text_.assign(line);
  // One entry per bar-separated field, plus room for raw, timestamp and the made domain or type.
  rec.entries_.reserve(static_cast<std::size_t>(std::count(line.begin(), line.end(), '|')) + 4);
  // Texts of the line by their place in it; texts made from it at the end of text_.
  const auto part = [&](std::string_view p) {
    HistoryRecord::Entry e{};
    e.offset = static_cast<std::uint32_t>(p.data() - line.data());
    e.length = static_cast<std::uint32_t>(p.size());
    return e;
  };
  const auto made = [&](std::string_view made_text) {
    HistoryRecord::Entry e{};
    e.offset = static_cast<std::uint32_t>(rec.text_.size());
    e.length = static_cast<std::uint32_t>(made_text.size());
    rec.text_ += made_text;
    return e;
  };
  // Inserts or replaces in place.
  keys->begin_line();
  // A key repeated on one line keeps its first position but takes the later value: "t|x=1|x=2"
  // stores x as 2.
  const auto set = [&](std::uint32_t key, HistoryRecord::Entry value) {
    value.key = key;
    std::uint32_t& at = keys->entry_on_line(key);
    if (at == HistoryKeys::kNone) {
      at = static_cast<std::uint32_t>(rec.entries_.size());
      rec.entries_.push_back(value);
    } else {
      rec.entries_[at] = value;
    }
  };
  const std::uint32_t domain = HistoryKeys::kDomain, type = HistoryKeys::kType;
  set(HistoryKeys::kRaw, part(line));
  // A line without "|" becomes its own timestamp, and the field loop never runs.
  const std::size_t first_bar = line.find('|');
  set(HistoryKeys::kTimestamp, part(line.substr(0, first_bar)));
  bool has_domain = false;
  for (std::size_t pos = first_bar; pos != std::string_view::npos;) {
    const std::size_t next = line.find('|', pos + 1);
    const std::string_view field =
        line.substr(pos + 1, next == std::string_view::npos ? std::string_view::npos : next - pos - 1);
    pos = next;
    const std::size_t eq = field.find('=');
    // Fields without "=" are dropped.
    if (eq == std::string_view::npos) continue;
    const std::uint32_t key = keys->id(lower_key(field.substr(0, eq)));
    const std::string_view value = field.substr(eq + 1);
    // "cd=0.28" is stored as the number 0.28; "solver=cfd" fails the quick check and stays text.
    const std::optional<double> number = may_be_number(value) ? pytext::parse_float(value) : std::nullopt;
    HistoryRecord::Entry e = part(value);
    if (number) {
      e.length = HistoryRecord::kNumber;
      e.number = *number;
    }
    set(key, e);
    // Each domain field sets type to "simulated:" plus its value, replacing an earlier type field.
    // A type field later on the line replaces it again.
    if (key == domain) {
      has_domain = true;
      set(type, made("simulated:" + std::string(value)));
    }
  }
  // Without a domain field, domain comes from type with every "simulated:" removed:
  // "type=simulated:aero" gives domain "aero". With no type at all, domain is "".
  if (!has_domain) {
    const std::uint32_t at = keys->entry_on_line(type);
    const HistoryRecord::Entry* t = at == HistoryKeys::kNone ? nullptr : &rec.entries_[at];
    std::string text = !t ? "" : t->length == HistoryRecord::kNumber ? pytext::str(Value(t->number)) : std::string(rec.text_of(*t));
    remove_all(text, "simulated:");
    set(domain, made(text));
  }
  // The record keeps the shared table so that get() and text() resolve names against the same ids.
  rec.keys_ = keys;
  return rec;
}

// This overload parses with a private key table, so its ids match no other record's.
HistoryRecord parse_history_line(std::string_view line) {
  return parse_history_line(line, std::make_shared<HistoryKeys>());
}

// An ISO timestamp comes first, then the compact YYYYMMDDTHHMMSS form; anything else, including a
// missing timestamp, sorts as undated.
HistorySortKey history_sort_key(const HistoryRecord& rec) {
  const std::optional<std::string_view> ts = rec.text("timestamp");
  if (!ts) return kUndated;
  if (auto at = parse_iso_datetime(*ts)) return *at;
  return compact_key(*ts).value_or(kUndated);
}

}  // namespace velmor::product_twin
