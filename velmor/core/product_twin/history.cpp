#include "velmor/core/product_twin/history.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include "velmor/core/product_twin/iso_time.hpp"
#include "velmor/core/product_twin/layout.hpp"
#include "velmor/core/product_twin/load.hpp"
#include "velmor/core/product_twin/twin_lock.hpp"
#include "velmor/core/product_twin/values.hpp"
#include "velmor/support/errors.hpp"
#include "velmor/support/pytext.hpp"
#include "velmor/support/text.hpp"
#include "velmor/usd/stage.hpp"

namespace velmor::product_twin {

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

constexpr std::size_t kPinLength = 12;

// The field with "|" and every line break replaced by a space.
std::string field_safe(std::string text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '|' || c == '\n' || c == '\r' || c == '\v' || c == '\f' || (c >= '\x1c' && c <= '\x1e')) {
      out += ' ';
    } else if (text.compare(i, 2, "\xC2\x85") == 0) {  // U+0085
      out += ' ';
      i += 1;
    } else if (text.compare(i, 3, "\xE2\x80\xA8") == 0 || text.compare(i, 3, "\xE2\x80\xA9") == 0) {
      out += ' ';  // U+2028, U+2029
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// The first `n` characters of UTF-8 text (fewer when it is shorter).
std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t count = 0; count < n && pos < text.size(); ++count) {
    ++pos;
    while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
  }
  return std::string(text.substr(0, pos));
}

std::optional<std::string> run_pin(const Mapping& provenance) {
  const Value* fp = provenance.find(Value("fingerprint"));
  if (!fp || !fp->is_string() || !fp->as_string().starts_with("sha256:")) return std::nullopt;
  const std::string& text = fp->as_string();
  return first_chars(std::string_view(text).substr(text.rfind(':') + 1), kPinLength);
}

std::vector<std::string_view> split_fields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t pos = 0;
  for (;;) {
    std::size_t bar = line.find('|', pos);
    if (bar == std::string_view::npos) {
      fields.push_back(line.substr(pos));
      return fields;
    }
    fields.push_back(line.substr(pos, bar - pos));
    pos = bar + 1;
  }
}

// A cheap look at the first character that is not white space: only then can the text read
// as a number (a sign, a digit, ".", inf, nan, or any non-ASCII digit or blank).
bool may_be_number(std::string_view text) {
  for (unsigned char c : text) {
    if (c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1c && c <= 0x1f)) continue;
    return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'i' || c == 'I' || c == 'n' ||
           c == 'N' || c >= 0x80;
  }
  return false;
}

std::string lower_key(std::string_view key) {
  const bool ascii = std::all_of(key.begin(), key.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  return ascii ? text::ascii_lower(key) : text::lower(text::decode_utf8(key));
}

void remove_all(std::string& text, std::string_view part) {
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at))
    text.erase(at, part.size());
}

const HistorySortKey kUndated{local_days(year{1} / January / 1).time_since_epoch()};

// The old compact form YYYYMMDDTHHMMSS at the start of the text, whatever follows: its
// date-time, or the undated key when the digits form none; std::nullopt for another shape.
std::optional<HistorySortKey> compact_key(std::string_view text) {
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
  if (n[0] < 1 || !ymd.ok() || n[3] > 23 || n[4] > 59 || n[5] > 59) return kUndated;
  return HistorySortKey{local_days(ymd).time_since_epoch()} + hours(n[3]) + minutes(n[4]) + seconds(n[5]);
}

}  // namespace

std::string kpi_number_text(double v) {
  const double a = std::fabs(v);
  if (std::isinf(v) || a >= 1e6 || (a > 0 && a < 0.001)) return pytext::exponent(v, 6);
  return pytext::fixed(v, 6);
}

std::string build_history_entry(const HistoryLineInputs& in) {
  std::vector<std::string> fields = {in.now, in.history_prefix, "local=" + run_files::local_iso(in.ts),
                                     "tz=" + run_files::local_zone_name(in.ts)};
  for (const std::string& key : in.kpi_order) {
    const Value* v = in.kpis.find(Value(key));
    if (!v || v->is_null()) continue;
    fields.push_back(key + "=" + kpi_number_text(to_float(*v)));
  }
  if (!in.solver.empty()) fields.push_back("solver=" + in.solver);
  for (const auto& [key, value] : in.extra_meta) fields.push_back(pytext::str(key) + "=" + pytext::str(value));
  for (const auto& [name, snapshot] : in.parameters) {
    if (!snapshot.is_mapping())
      throw TypeError("Parameter snapshot " + pytext::repr(name) + " is not a mapping");
    if (!snapshot.get(Value("override")).truthy()) continue;
    const Value* value = snapshot.find(Value("value"));
    if (!value) throw ValueError("Parameter snapshot " + pytext::repr(name) + " has no 'value'");
    fields.push_back("override_" + pytext::str(name) + "=" + pytext::str(*value));
  }
  if (std::optional<std::string> pin = run_pin(in.provenance)) fields.push_back("run=" + *pin);

  std::string line;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i) line += '|';
    line += field_safe(std::move(fields[i]));
  }
  return line;
}

HistoryRecord parse_history_line(std::string_view line) {
  HistoryRecord rec;
  rec.set(Value("raw"), Value(line));
  std::vector<std::string_view> fields = split_fields(line);
  rec.set(Value("timestamp"), Value(fields[0]));
  bool has_domain = false;
  for (std::size_t i = 1; i < fields.size(); ++i) {
    const std::string_view field = fields[i];
    const std::size_t eq = field.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string key = lower_key(field.substr(0, eq));
    const std::string_view value = field.substr(eq + 1);
    std::optional<double> number = may_be_number(value) ? pytext::parse_float(value) : std::nullopt;
    rec.set(Value(key), number ? Value(*number) : Value(value));
    if (key == "domain") {
      has_domain = true;
      rec.set(Value("type"), Value("simulated:" + std::string(value)));
    }
  }
  if (!has_domain) {
    const Value* type = rec.find(Value("type"));
    std::string domain = type ? pytext::str(*type) : "";
    remove_all(domain, "simulated:");
    rec.set(Value("domain"), Value(std::move(domain)));
  }
  return rec;
}

HistorySortKey history_sort_key(const HistoryRecord& rec) {
  const Value& ts = entry(rec, "timestamp");
  if (!ts.is_string()) return kUndated;
  const std::string& text = ts.as_string();
  if (auto at = parse_iso_datetime(text)) return *at;
  return compact_key(text).value_or(kUndated);
}

std::vector<HistoryRecord> parse_history(const std::vector<std::string>& lines) {
  std::vector<std::pair<HistorySortKey, HistoryRecord>> keyed;
  keyed.reserve(lines.size());
  for (const std::string& line : lines) {
    HistoryRecord rec = parse_history_line(line);
    HistorySortKey key = history_sort_key(rec);
    keyed.emplace_back(key, std::move(rec));
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<HistoryRecord> out;
  out.reserve(keyed.size());
  for (auto& [key, rec] : keyed) out.push_back(std::move(rec));
  return out;
}

std::vector<HistoryRecord> load_product_history(const fs::path& usda_path) {
  std::vector<std::string> raw;
  const TwinLock lock = lock_twin_shared(usda_path);
  usd::StageHandle stage = usd::Stage::Open(usda_path.string());
  usd::Prim prim = stage->GetDefaultPrim();
  if (!prim) return {};
  for (const char* name : {"prototype", "benchmark"}) {
    usd::LayerHandle layer = find_layer_by_name(*stage, name);
    if (!layer) continue;
    usd::PrimSpecHandle spec = layer->GetPrimAtPath(prim.GetPath());
    if (!spec) continue;
    usd::AttributeSpecHandle history = spec->GetAttribute("resultsHistory");
    if (!history || !history->GetDefaultValue().IsArray()) continue;
    if (auto lines = history->GetDefaultValue().GetTexts()) raw.insert(raw.end(), lines->begin(), lines->end());
  }
  if (raw.empty()) {
    // The composed value, as the product's record shows it (and failing as its load fails).
    const ProductSpec product = product_record(*stage, usda_path);
    const Value& composed = entry(product, "resultsHistory");
    if (composed.is_list())
      for (const Value& line : composed.as_list())
        if (line.is_string()) raw.push_back(line.as_string());
  }
  return parse_history(raw);
}

}  // namespace velmor::product_twin
