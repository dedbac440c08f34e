/*
 * Reads releases back from their files. list_releases scans the product's releases directory for
 * ".usda" names, opens each one detached, and turns its default prim's velmor:release:* attributes
 * into a ReleaseRecord. read_release finds one release by the same sanitised path, then adds the
 * default prim's other valued attributes and those of each child of its "layers" prim. Nothing is
 * kept between calls.
 */
#include "velmor/core/releases/reading.hpp"

#include <algorithm>

#include "velmor/core/product_twin/values.hpp"
#include "velmor/core/releases/release_file.hpp"
#include "velmor/support/pytext.hpp"
#include "velmor/usd/attribute.hpp"
#include "velmor/usd/stage.hpp"

namespace velmor::releases {
namespace fs = std::filesystem;

namespace {

// The value of a prim's attribute as a record value; null when it has none.
Value value_of(const usd::Attribute& attribute) {
  // An attribute the prim lacks gives null without calling Get, so text_of reads it as "".
  if (!attribute.IsValid()) return Value();
  return product_twin::record_value(attribute.Get());
}

std::string text_of(const usd::Prim& prim, const std::string& name) {
  // The short name is joined to the prefix, so "version" reads the attribute
  // velmor:release:version.
  Value v = value_of(prim.GetAttribute(std::string(kReleaseAttributePrefix) + name));
  return v.is_null() ? "" : pytext::str(v);
}

std::optional<std::string> unless_empty(std::string text) {
  // Empty text becomes none, so a git_commit authored as "" reads exactly like an absent one.
  if (text.empty()) return std::nullopt;
  return text;
}

// Name -> value of every attribute of the prim that has a value, except those `skip` names.
template <typename Skip>
Mapping valued_attributes(const usd::Prim& prim, Skip skip) {
  Mapping out;
  for (const usd::Attribute& attribute : prim.GetAttributes()) {
    if (skip(attribute.GetName())) continue;
    Value v = product_twin::record_value(attribute.Get());
    // Attributes whose record value is null are left out of the mapping.
    if (!v.is_null()) out.set(Value(attribute.GetName()), std::move(v));
  }
  return out;
}

bool is_release_attribute(const std::string& name) { return name.starts_with(kReleaseAttributePrefix); }

// The metadata on a release's default prim; std::nullopt when the prim is not valid.
std::optional<ReleaseMetadata> read_release_metadata(const usd::Prim& prim) {
  // A file without a default prim gets no metadata, and list_releases then drops it.
  if (!prim) return std::nullopt;
  ReleaseMetadata m{.version = text_of(prim, "version"),
                    .timestamp = text_of(prim, "timestamp"),
                    .notes = text_of(prim, "notes"),
                    .git_commit = unless_empty(text_of(prim, "git_commit")),
                    .source = text_of(prim, "source"),
                    .validation_summary = unless_empty(text_of(prim, "validation_summary")),
                    .layers = {}};
  Value layers = value_of(prim.GetAttribute(std::string(kReleaseAttributePrefix) + "layers"));
  // A layers value that is not a list leaves the layers empty.
  if (layers.is_list()) {
    for (const Value& name : layers.as_list()) m.layers.push_back(pytext::str(name));
  }
  return m;
}

ReleaseRecord record_of(const usd::Stage& stage, const fs::path& file) {
  return ReleaseRecord{read_release_metadata(stage.GetDefaultPrim()), fs::absolute(file).string()};
}

}  // namespace

Value ReleaseRecord::to_value() const {
  Mapping out;
  if (metadata) {
    const ReleaseMetadata& m = *metadata;
    List layers(m.layers.begin(), m.layers.end());
    out = Mapping{{"version", m.version},
                  {"timestamp", m.timestamp},
                  {"notes", m.notes},
                  {"git_commit", m.git_commit ? Value(*m.git_commit) : Value()},
                  {"source", m.source},
                  {"validation_summary", m.validation_summary ? Value(*m.validation_summary) : Value()},
                  {"layers", Value(std::move(layers))}};
  }
  // The path is set after the metadata, so a record without metadata is {path} alone.
  out.set("path", path);
  return Value(std::move(out));
}

Value ReleaseSnapshot::to_value() const {
  return Value(Mapping{{"metadata", metadata.to_value()}, {"attributes", attributes}, {"layer_attributes", layer_attributes}});
}

std::vector<ReleaseRecord> list_releases(const fs::path& usda_path) {
  const fs::path dir = releases_dir(resolved_root(usda_path));
  std::error_code ec;
  // The error_code form makes a missing or unreadable directory an empty list instead of an
  // exception.
  if (!fs::is_directory(dir, ec)) return {};
  std::vector<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    if (name.ends_with(".usda")) names.push_back(std::move(name));
  }
  // Names are sorted before the stable sort by timestamp, so equal timestamps keep name order:
  // "1.0.usda" stays before "1.1.usda".
  std::sort(names.begin(), names.end());
  std::vector<ReleaseRecord> records;
  for (const std::string& name : names) {
    ReleaseRecord record = record_of(*usd::Stage::OpenDetached((dir / name).string()), dir / name);
    if (record.metadata) records.push_back(std::move(record));
  }
  std::stable_sort(records.begin(), records.end(), [](const ReleaseRecord& a, const ReleaseRecord& b) {
    // Timestamps are compared as text, not parsed, so the order is only as chronological as the
    // texts sort.
    return a.metadata->timestamp < b.metadata->timestamp;
  });
  return records;
}

std::optional<ReleaseSnapshot> read_release(const fs::path& usda_path, const std::string& version) {
  const fs::path file = release_path(usda_path, version);
  std::error_code ec;
  // A missing release file is std::nullopt, not an error.
  if (!fs::exists(file, ec)) return std::nullopt;
  auto stage = usd::Stage::OpenDetached(file.string());
  ReleaseSnapshot snapshot{.metadata = record_of(*stage, file), .attributes = {}, .layer_attributes = {}};
  const usd::Prim prim = stage->GetDefaultPrim();
  // Without a default prim, the snapshot holds the path-only record and empty mappings.
  if (!prim) return snapshot;
  snapshot.attributes = valued_attributes(prim, is_release_attribute);
  const usd::Prim layers = stage->GetPrimAtPath(prim.GetPath().AppendChild("layers"));
  if (layers) {
    for (const usd::Prim& scope : layers.GetChildren()) {
      // The skip predicate refuses nothing, and every scope gets an entry, even one with an empty
      // mapping.
      snapshot.layer_attributes.set(Value(scope.GetName()), valued_attributes(scope, [](const std::string&) { return false; }));
    }
  }
  return snapshot;
}

}  // namespace velmor::releases
