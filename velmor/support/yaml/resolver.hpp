#pragma once
// The typing of plain scalars shared by the YAML reader and writer (the writer quotes a text
// exactly when the reader would type it as something else), and the timestamp grammar.
#include <optional>
#include <string>
#include <string_view>

namespace velmor::yaml::detail {

enum class Tag { Null, Bool, Int, Float, Str, Timestamp, Binary, Omap, Pairs, Set, Seq, Map, Merge, Equals };

// The tag a plain scalar resolves to (Str when no pattern matches).
Tag resolve_plain(std::string_view text);

// The tag named by a full tag text ("tag:yaml.org,2002:int"); nullopt for any other tag.
std::optional<Tag> standard_tag(std::string_view tag);

// The short form the writer uses ("!!int").
std::string short_tag(Tag tag);

struct Timestamp {
  int year = 0, month = 0, day = 0;
  bool has_time = false;
  int hour = 0, minute = 0, second = 0, microsecond = 0;
  bool has_zone = false;
  int offset_minutes = 0;  // east of UTC
  bool short_date = false;  // month or day written with one digit
};

// Fields of a timestamp text in the loose form an explicit !!timestamp accepts (one-digit
// month and day allowed); nullopt when the text has another form. The calendar is not checked.
std::optional<Timestamp> parse_timestamp(std::string_view text);

// Whether the fields name a real date and time of day with a zone offset below 24 hours.
bool is_real(const Timestamp& t);

}  // namespace velmor::yaml::detail
