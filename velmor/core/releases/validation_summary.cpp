#include "velmor/core/releases/validation_summary.hpp"

#include <map>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "velmor/core/product_twin/values.hpp"
#include "velmor/support/pytext.hpp"
#include "velmor/support/text.hpp"
#include "velmor/usd/attribute.hpp"

namespace velmor::releases {

namespace {

constexpr std::string_view kNothing = "(no gate results recorded)";

bool is_domain_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '+' || c == '-';
}

// The domain a line names: the first "domain=" at the line's start or after a "|" that is
// followed by at least one domain character.
std::optional<std::string_view> line_domain(std::string_view line) {
  constexpr std::string_view kField = "domain=";
  for (std::size_t at = line.find(kField); at != std::string_view::npos; at = line.find(kField, at + 1)) {
    if (at != 0 && line[at - 1] != '|') continue;
    std::size_t end = at + kField.size();
    while (end < line.size() && is_domain_char(line[end])) ++end;
    if (end > at + kField.size()) return line.substr(at + kField.size(), end - at - kField.size());
  }
  return std::nullopt;
}

// The key=value fields of a line, in order of each key's first appearance, later values winning.
std::vector<std::pair<std::string, std::string>> line_fields(std::string_view line) {
  std::vector<std::pair<std::string, std::string>> fields;
  std::map<std::string, std::size_t> position;
  std::size_t start = 0;
  for (;;) {
    const std::size_t bar = line.find('|', start);
    const std::string_view part = line.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start);
    if (const std::size_t eq = part.find('='); eq != std::string_view::npos) {
      std::string key = text::lower(text::strip(part.substr(0, eq)));
      std::string value = text::strip(part.substr(eq + 1));
      auto [it, added] = position.emplace(key, fields.size());
      if (added) fields.emplace_back(std::move(key), std::move(value));
      else fields[it->second].second = std::move(value);
    }
    if (bar == std::string_view::npos) return fields;
    start = bar + 1;
  }
}

bool judged(std::string_view key) {
  return key != "domain" && key != "timestamp" && !key.starts_with("override_") && !key.starts_with("solver") &&
         !key.starts_with("status");
}

// A bound: the attribute's value as a number, when it exists and has a value.
std::optional<double> bound(const usd::Attribute& attribute) {
  if (!attribute.IsValid() || !attribute.HasValue()) return std::nullopt;
  return product_twin::to_float(product_twin::record_value(attribute.Get()));
}

// "aero 1/2 pass (cd FAIL)", or nothing when the line holds no gate.
std::optional<std::string> domain_part(const usd::Prim& prim, const std::string& domain, std::string_view line) {
  int passed = 0, gates = 0;
  std::string failed;
  for (const auto& [key, value] : line_fields(line)) {
    if (!judged(key)) continue;
    const std::optional<double> number = pytext::parse_plain_float(value);
    if (!number) continue;
    const usd::Attribute min_attr = prim.GetAttribute("velmor:target:" + key + "_min");
    const usd::Attribute max_attr = prim.GetAttribute("velmor:target:" + key + "_max");
    const std::optional<double> lo = bound(min_attr), hi = bound(max_attr);
    if (!lo && !hi) continue;
    ++gates;
    if ((!lo || *number >= *lo) && (!hi || *number <= *hi)) {
      ++passed;
    } else {
      failed += (failed.empty() ? "" : ", ") + key;
    }
  }
  if (gates == 0) return std::nullopt;
  std::string part = domain + " " + std::to_string(passed) + "/" + std::to_string(gates) + " pass";
  if (!failed.empty()) part += " (" + failed + " FAIL)";
  return part;
}

}  // namespace

std::string build_validation_summary(const usd::Stage& stage) {
  const usd::Prim prim = stage.GetDefaultPrim();
  if (!prim) return std::string(kNothing);
  const usd::Attribute history = prim.GetAttribute("resultsHistory");
  if (!history.IsValid() || !history.HasValue()) return std::string(kNothing);
  std::string summary;
  // The lines are read where the layer holds them: the history is a twin's largest value, and
  // only its latest line per domain is looked at. An array of anything but texts has no line.
  history.Read([&](const usd::Value& lines) {
    if (!lines.IsArray()) return;
    std::map<std::string, std::string_view> latest;  // ordered by code point: UTF-8 byte order
    for (const std::string& line : lines.Texts()) {
      if (auto domain = line_domain(line)) latest[std::string(*domain)] = line;
    }
    for (const auto& [domain, line] : latest) {
      if (auto part = domain_part(prim, domain, line)) summary += (summary.empty() ? "" : " \u00b7 ") + *part;
    }
  });
  return summary.empty() ? std::string(kNothing) : summary;
}

}  // namespace velmor::releases
