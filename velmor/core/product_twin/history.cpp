#include "velmor/core/product_twin/history.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "velmor/core/product_twin/layout.hpp"
#include "velmor/core/product_twin/load.hpp"
#include "velmor/core/product_twin/twin_lock.hpp"
#include "velmor/core/product_twin/values.hpp"
#include "velmor/support/errors.hpp"
#include "velmor/support/pytext.hpp"
#include "velmor/usd/stage.hpp"

namespace velmor::product_twin {

namespace fs = std::filesystem;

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

// Parses lines into records that share one key table, keeping each record's sort key.
class Parsed {
 public:
  void add(std::span<const std::string> lines) {
    // Room for a layer's lines at once, rather than a move of all read so far at each doubling
    // through a fresh block; one line at a time (a composed history's) still doubles.
    if (const std::size_t needed = records_.size() + lines.size(); needed > records_.capacity()) {
      records_.reserve(std::max(needed, 2 * records_.capacity()));
      order_.reserve(records_.capacity());
    }
    for (const std::string& line : lines) {
      records_.push_back(parse_history_line(line, keys_));
      order_.emplace_back(history_sort_key(records_.back()), order_.size());
    }
  }

  // Sorted by time (stable), each record moved once.
  std::vector<HistoryRecord> sorted() && {
    std::stable_sort(order_.begin(), order_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<HistoryRecord> out;
    out.reserve(records_.size());
    for (const auto& [key, index] : order_) out.push_back(std::move(records_[index]));
    return out;
  }

 private:
  std::shared_ptr<HistoryKeys> keys_ = std::make_shared<HistoryKeys>();
  std::vector<HistoryRecord> records_;
  std::vector<std::pair<HistorySortKey, std::size_t>> order_;
};

// The stored lines of the prototype and benchmark layers, else the composed ones, parsed where
// the layers hold them, under the twin's lock (no save of this process is seen half done).
void read_history_lines(const fs::path& usda_path, Parsed& parsed) {
  const TwinLock lock = lock_twin_shared(usda_path);
  usd::StageHandle stage = usd::Stage::OpenDetached(usda_path.string());
  usd::Prim prim = stage->GetDefaultPrim();
  if (!prim) return;
  bool any = false;
  for (const char* name : {"prototype", "benchmark"}) {
    usd::LayerHandle layer = find_layer_by_name(*stage, name);
    if (!layer) continue;
    usd::PrimSpecHandle spec = layer->GetPrimAtPath(prim.GetPath());
    if (!spec) continue;
    usd::AttributeSpecHandle history = spec->GetAttribute("resultsHistory");
    if (!history || !history->GetDefaultValue().IsArray()) continue;
    const std::span<const std::string> lines = history->GetDefaultValue().Texts();
    parsed.add(lines);
    any = any || !lines.empty();
  }
  if (any) return;
  // The composed value, as the product's record shows it (and failing as its load fails).
  const ProductSpec product = product_record(*stage, usda_path);
  const Value& composed = entry(product, "resultsHistory");
  if (composed.is_list())
    for (const Value& line : composed.as_list())
      if (line.is_string()) parsed.add(std::span(&line.as_string(), 1));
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

std::vector<HistoryRecord> parse_history(std::span<const std::string> lines) {
  Parsed parsed;
  parsed.add(lines);
  return std::move(parsed).sorted();
}

std::vector<HistoryRecord> load_product_history(const fs::path& usda_path) {
  Parsed parsed;
  read_history_lines(usda_path, parsed);
  return std::move(parsed).sorted();  // the twin's lock already released
}

}  // namespace velmor::product_twin
