#pragma once
// One results-history line read into its record, and the record's place in time.
//
//   auto keys = std::make_shared<HistoryKeys>();           // shared by the records of one read
//   HistoryRecord r = parse_history_line(line, keys);
//   r.get("cd");              // Value(0.291): a float when the text reads as a number
//   r.text("timestamp");      // "2026-03-05T14:07:09.250000+00:00", std::nullopt for a number
//   r.to_mapping();           // {raw, timestamp, domain, type, local, tz, cd, ...} in order
//
// The record holds, in this order: `raw` (the line), `timestamp` (field 1), then one entry per
// later "key=value" field under the lower-cased key (a float when the value reads as a number,
// else its text), `type` ("simulated:" + the value of a `domain` field, or a `type` field's own
// value), and `domain` (always: from a `domain` field, else the text of `type` without
// "simulated:", else the empty text). A later field with a key already there replaces its value
// in place, `raw` and `timestamp` included.
//
// A twin's history may hold hundreds of thousands of lines, so a record keeps the line once and
// its text values as spans of it (or of the few texts made from it, such as `type`), its numbers
// as numbers, and its keys as indexes into a table that the records of one read share: about a
// quarter of what a Mapping of Values of the same entries takes. to_mapping() builds that
// Mapping when a caller wants one.
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "velmor/support/keyed_hash.hpp"
#include "velmor/support/value.hpp"

namespace velmor::product_twin {

// The keys of records, each stored once. Grows while lines are parsed (one thread); the records
// read it afterwards, from any thread. Never copied: a copy's index would view the original's
// names, and records share one table through a shared_ptr anyway.
//
// The keys every record holds have their ids from the start. The lines of a history name their
// other keys in one order nearly always, so id() first tries the key that came after the
// previous one the last time: a comparison of a short text, where a keyed lookup of every key
// of every line took an eighth of a 100,000-line history's load. A key that comes in another
// order costs a lookup.
//
// The table also keeps, for the line being parsed, where each key's entry stands in its record:
// a line whose fields repeat keys or name thousands of them (a history brought in from
// elsewhere is outside data) finds its earlier entry in constant time, so a line costs time
// linear in its fields. Each note is stamped with the line it belongs to, so a new line forgets
// them all at once; 16 bytes a key.
class HistoryKeys;
class HistoryRecord;
HistoryRecord parse_history_line(std::string_view line, const std::shared_ptr<HistoryKeys>& keys);

class HistoryKeys {
 public:
  static constexpr std::uint32_t kRaw = 0, kTimestamp = 1, kDomain = 2, kType = 3;

  HistoryKeys();
  HistoryKeys(const HistoryKeys&) = delete;
  HistoryKeys& operator=(const HistoryKeys&) = delete;
  // A move keeps every stored name where it is, so the index stays valid.
  HistoryKeys(HistoryKeys&&) = default;
  HistoryKeys& operator=(HistoryKeys&&) = default;

  // The key's id, stored when new.
  std::uint32_t id(std::string_view key);
  std::optional<std::uint32_t> find(std::string_view key) const;
  const std::string& name(std::uint32_t id) const { return names_[id]; }

 private:
  friend HistoryRecord parse_history_line(std::string_view line, const std::shared_ptr<HistoryKeys>& keys);
  static constexpr std::uint32_t kNone = UINT32_MAX;

  // Forgets where the last line's keys stood.
  void begin_line() { ++line_; }
  // Where the key's entry stands in the record of this line: kNone until the caller sets it.
  std::uint32_t& entry_on_line(std::uint32_t id);

  struct Place {
    std::uint64_t line = 0;  // the line this note is of
    std::uint32_t entry = kNone;
  };

  std::deque<std::string> names_;  // never moved once stored, so ids_ may view them
  std::unordered_map<std::string_view, std::uint32_t, KeyedHash> ids_;
  std::vector<std::uint32_t> next_;  // by id: the id asked for right after it the last time
  std::uint32_t last_ = kNone;       // the id asked for last
  std::vector<Place> places_;        // by id
  std::uint64_t line_ = 0;           // the line being parsed, counted from 1
};

class HistoryRecord {
 public:
  std::size_t size() const { return entries_.size(); }
  bool contains(std::string_view key) const { return entry(key) != nullptr; }
  // The value under `key`: a float or a text; null when absent.
  Value get(std::string_view key) const;
  // The text under `key`; std::nullopt when absent or a number.
  std::optional<std::string_view> text(std::string_view key) const;
  // The record as a mapping of text keys, in its order.
  Mapping to_mapping() const;

 private:
  friend HistoryRecord parse_history_line(std::string_view line, const std::shared_ptr<HistoryKeys>& keys);

  static constexpr std::uint32_t kNumber = UINT32_MAX;  // `length` of an entry holding a number
  struct Entry {
    std::uint32_t key;
    std::uint32_t length;  // of the text at `offset` in text_, or kNumber
    union {
      std::uint32_t offset;
      double number;
    };
  };

  HistoryRecord() = default;
  const Entry* entry(std::string_view key) const;
  const Entry* entry_of(std::uint32_t key) const;
  std::string_view text_of(const Entry& e) const { return std::string_view(text_).substr(e.offset, e.length); }
  Value value_of(const Entry& e) const;

  std::string text_;  // the line, then the texts made from it
  std::vector<Entry> entries_;
  std::shared_ptr<const HistoryKeys> keys_;
};

// One parsed line, its keys taken into `keys`. Never fails: fields without "=" are skipped.
HistoryRecord parse_history_line(std::string_view line, const std::shared_ptr<HistoryKeys>& keys);
// With a key table of its own.
HistoryRecord parse_history_line(std::string_view line);

// A record's place in time: the date and clock time field 1 shows (an offset is read and
// dropped), else the 14 digits of the old compact form, else the undated key (0001-01-01).
using HistorySortKey = std::chrono::local_time<std::chrono::microseconds>;
HistorySortKey history_sort_key(const HistoryRecord& rec);

}  // namespace velmor::product_twin
