/*
 * Builds a product's spec from the attributes of a stage's default prim and from the keys its
 * design-intent file declares. scan_prim_attributes reads each valued attribute once. It ranks the
 * current, target and product namespaces under their last name segment, flattens other namespaced
 * names, lets plain names fill only free keys, and then adds tolerance bands. product_record adds
 * the file path and the design keys, and load_product opens the stage for it under the twin's
 * shared lock.
 */
#include "velmor/core/product_twin/load.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>
#include <vector>

#include "velmor/core/product_twin/layout.hpp"
#include "velmor/core/product_twin/twin_lock.hpp"
#include "velmor/core/product_twin/values.hpp"
#include "velmor/support/errors.hpp"
#include "velmor/support/files.hpp"
#include "velmor/support/text.hpp"
#include "velmor/usd/attribute.hpp"
#include "velmor/usd/stage.hpp"

namespace velmor::product_twin {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kProductPrefix = "velmor:product:";

// Lower ranks win: entries are sorted by this rank, and the first entry to claim a key keeps it. A
// rank of 0 marks a namespace without a rank.
int namespace_rank(std::string_view sub) {
  if (sub == "current") return 1;
  if (sub == "target") return 2;
  if (sub == "product") return 3;
  return 0;
}

std::string_view second_segment(std::string_view name) {
  std::size_t first = name.find(':');
  std::string_view rest = name.substr(first + 1);
  return rest.substr(0, rest.find(':'));
}

std::string_view last_segment(std::string_view name) { return name.substr(name.rfind(':') + 1); }

bool ends_with(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

// The bands "target_<kpi>_min/_nominal/_max" from each numeric target and tolerance, added where
// their keys are free.
void add_tolerance_bands(ProductSpec& rec) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : rec) keys.push_back(key.as_string());
  Mapping synth;
  for (const std::string& key : keys) {
    std::string_view k = key;
    if (!ends_with(k, "_tol") && !ends_with(k, "_tolerance")) continue;
    // The kpi is the text after "target_", or else everything before the last '_', with any "_tol"
    // or "_tolerance" suffix then removed: "cd_tol", "cd_tolerance" and "target_cd_tol" all give
    // "cd".
    std::string_view kpi = k.starts_with("target_") ? k.substr(7) : k.substr(0, k.rfind('_'));
    if (ends_with(kpi, "_tol"))
      kpi.remove_suffix(4);
    else if (ends_with(kpi, "_tolerance"))
      kpi.remove_suffix(10);
    if (kpi.empty()) continue;
    const std::string target_key = "target_" + std::string(kpi);
    const Value* target = rec.find(Value(target_key));
    const Value* tol = rec.find(Value(key));
    if (!target || !tol || !is_number(*target) || !is_number(*tol)) continue;
    const double t = target->as_float(), d = tol->as_float();
    // With target_cd = 0.30 and cd_tol = 0.02, the bands are 0.28, 0.30 and 0.32. When two
    // tolerance keys name one kpi, the later one's bands stand.
    synth.set(Value(target_key + "_min"), Value(t - d));
    synth.set(Value(target_key + "_nominal"), Value(t));
    synth.set(Value(target_key + "_max"), Value(t + d));
  }
  for (const auto& [key, value] : synth)
    if (!rec.contains(key)) rec.set(key, value);
}

// --- design keys ----------------------------------------------------------------------------

bool is_name_char(char32_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == ':';
}

struct Declaration {
  std::string name;
  std::size_t end;
};

// "^\s*(?:double|int|float|string|bool)\s+([A-Za-z0-9_:]+)\s*=" at the line start `pos`.
std::optional<Declaration> declaration_at(std::u32string_view s, std::size_t pos) {
  static constexpr std::array<std::u32string_view, 5> kTypes = {U"double", U"int", U"float", U"string", U"bool"};
  const std::size_t n = s.size();
  while (pos < n && text::is_space(s[pos])) ++pos;
  auto type = std::find_if(kTypes.begin(), kTypes.end(), [&](std::u32string_view t) { return s.substr(pos).starts_with(t); });
  if (type == kTypes.end()) return std::nullopt;
  pos += type->size();
  const std::size_t gap = pos;
  while (pos < n && text::is_space(s[pos])) ++pos;
  if (pos == gap) return std::nullopt;
  const std::size_t name_start = pos;
  while (pos < n && is_name_char(s[pos])) ++pos;
  if (pos == name_start) return std::nullopt;
  std::string name(s.begin() + name_start, s.begin() + pos);  // ASCII only
  while (pos < n && text::is_space(s[pos])) ++pos;
  if (pos == n || s[pos] != U'=') return std::nullopt;
  return Declaration{std::move(name), pos + 1};
}

// The first line start at or after `pos`, or npos.
std::size_t line_start_from(std::u32string_view s, std::size_t pos) {
  if (pos == 0) return 0;
  // Searching from pos - 1 returns pos itself when it already starts a line: in "ab\ncd", both pos
  // 1 and pos 3 give 3.
  std::size_t nl = s.find(U'\n', pos - 1);
  return nl == std::u32string_view::npos ? nl : nl + 1;
}

}  // namespace

ProductSpec scan_prim_attributes(const usd::Prim& prim) {
  struct Valued {
    std::string name;
    Value value;
    int uses = 1;  // the entries still to take it: two for a target, else one
  };
  // Each value is built once, from where the layers hold it, and moved into its last entry: a
  // results history of 100,000 lines is 100,000 texts, and every copy of it as many allocations
  // more.
  std::vector<Valued> valued;
  for (const usd::Attribute& attr : prim.GetAttributes())
    if (attr.HasValue()) attr.Read([&](const usd::Value& v) { valued.push_back({attr.GetName(), record_value(v)}); });
  // The value for one more entry: moved out for its last, copied for an earlier one.
  const auto take = [](Valued& a) { return --a.uses == 0 ? std::move(a.value) : a.value; };

  ProductSpec rec;
  struct Ranked {
    int rank;
    std::string key;
    Valued* source;
  };
  std::vector<Ranked> all_attrs;
  for (Valued& a : valued) {
    if (a.name.find(':') == std::string::npos) continue;
    if (int rank = namespace_rank(second_segment(a.name))) {
      all_attrs.push_back({rank, std::string(last_segment(a.name)), &a});
      // A target fills two keys, the bare name and the "target_" one, so its value has two uses.
      if (rank == 2) {
        all_attrs.push_back({rank, "target_" + std::string(last_segment(a.name)), &a});
        a.uses = 2;
      }
    } else {
      std::string key = a.name;
      std::replace(key.begin(), key.end(), ':', '_');
      // Unranked namespaced names go in at once with ':' turned into '_' ("a:b:c" becomes
      // "a_b_c"), so they win over any ranked entry with the same key.
      rec.set(Value(std::move(key)), take(a));
    }
  }
  std::stable_sort(all_attrs.begin(), all_attrs.end(), [](const Ranked& x, const Ranked& y) { return x.rank < y.rank; });
  for (const Ranked& r : all_attrs) {
    // A skipped entry still spends its use, so the entry that takes the value last sees uses reach
    // zero and moves the value.
    if (rec.contains(Value(r.key)))
      --r.source->uses;
    else
      rec.set(Value(r.key), take(*r.source));
  }
  // Plain names come last and fill only free keys: with velmor:current:cd = 0.29 and cd = 0.31,
  // the record holds cd = 0.29.
  for (Valued& a : valued)
    if (a.name.find(':') == std::string::npos && !rec.contains(Value(a.name))) rec.set(Value(a.name), take(a));
  add_tolerance_bands(rec);
  return rec;
}

ProductSpec load_product(const fs::path& usda_path) {
  const std::string path = clean_path_text(usda_path);
  const TwinLock lock = lock_twin_shared(path);
  return product_record(*usd::Stage::OpenDetached(path), path);
}

ProductSpec product_record(const usd::Stage& stage, const fs::path& usda_path) {
  const std::string path = clean_path_text(usda_path);
  usd::Prim prim = stage.GetDefaultPrim();
  if (!prim) return ProductSpec();
  ProductSpec rec = scan_prim_attributes(prim);
  // These keys are set after the scan, so they replace any attribute of the same name.
  rec.set(Value("usd_file"), Value(path));
  List design_keys;
  for (const std::string& key : design_intent_keys(path)) design_keys.push_back(Value(key));
  rec.set(Value("_design_keys"), Value(std::move(design_keys)));
  return rec;
}

std::set<std::string> design_intent_keys(const fs::path& usda_path) {
  std::error_code ec;
  const fs::path design_intent = usda_path.parent_path() / "layers" / "design_intent.usda";
  // The root file is read itself when layers/design_intent.usda beside it is not a regular file.
  // If neither is a regular file, or a read raises Error, the result is an empty set.
  const fs::path file = fs::is_regular_file(design_intent, ec) ? design_intent : usda_path;
  if (!fs::is_regular_file(file, ec)) return {};
  std::string bytes;
  try {
    bytes = files::read(file);
  } catch (const Error&) {
    return {};
  }
  if (text::decode_utf8(bytes) != bytes) throw ValueError(file.string() + " is not valid UTF-8 text");
  const std::u32string s = text::to_utf32(text::universal_newlines(bytes));

  std::set<std::string> keys;
  for (std::size_t start = 0; start != std::u32string::npos && start < s.size();) {
    std::optional<Declaration> d = declaration_at(s, start);
    if (!d) {
      start = line_start_from(s, start + 1);
      continue;
    }
    // Only "velmor:product:" names and names without ':' count: "double velmor:product:cd = 0.3"
    // gives "cd", while "double velmor:target:cd = 0.3" gives nothing.
    if (d->name.starts_with(kProductPrefix))
      keys.insert(std::string(last_segment(d->name)));
    else if (d->name.find(':') == std::string::npos)
      keys.insert(d->name);
    // The scan resumes at the next line start after the "=", so one line yields at most one key.
    start = line_start_from(s, d->end);
  }
  return keys;
}

}  // namespace velmor::product_twin
