#pragma once
// Releases read back: the metadata of every release of a product, and one release whole.
//
//   for (const releases::ReleaseRecord& r : releases::list_releases(root))   // oldest first
//     show(r.metadata->version, r.metadata->timestamp, r.path);
//   std::optional<releases::ReleaseSnapshot> s = releases::read_release(root, "1.1");
//   if (!s) ...no such release...;
//   s->attributes;         // composed values: {"velmor:current:cd": 0.28, ...}
//   s->layer_attributes;   // {"design_intent": {...}, "prototype": {...}}, in the file's order
//
// Values are the attributes' values as product_twin::record_value gives them (a token as
// text, a vector as a list, ...). As OpenUSD lists them, the attributes a prim's type defines
// with a fallback come back with it: `purpose` "default" and `visibility` "inherited" on the
// Xform root and on each Scope, unless the release authored them.
//
// Errors: a release file that does not read (damaged, foreign, a FIFO, a directory named like
// a release) raises usd::Error naming the file and line, out of read_release and out of
// list_releases (which then gives nothing, never a partial list: a release must not drop out of
// the record unnoticed). Missing releases are no error: an empty list, std::nullopt.
//
// Reads only; every call opens the release files anew, each once, and keeps nothing.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "velmor/support/value.hpp"

namespace velmor::releases {

// The release metadata attributes of a release file's default prim. A missing attribute reads
// as "" (none for git_commit and validation_summary, also when the text is empty; an empty
// list for layers).
struct ReleaseMetadata {
  std::string version;
  std::string timestamp;
  std::string notes;
  std::optional<std::string> git_commit;
  std::string source;
  std::optional<std::string> validation_summary;
  std::vector<std::string> layers;
};

// One release's metadata and the file's absolute path. A file without a valid default prim has
// no metadata at all.
struct ReleaseRecord {
  std::optional<ReleaseMetadata> metadata;
  std::string path;
  // {version, timestamp, notes, git_commit, source, validation_summary, layers, path}, or
  // {path} alone without metadata.
  Value to_value() const;
};

// One release loaded whole.
struct ReleaseSnapshot {
  ReleaseRecord metadata;
  // Every attribute of the default prim with a value, the release metadata left out.
  Mapping attributes;
  // Layer scope name -> (attribute name -> value), every attribute with a value, in the order
  // the scopes stand in the file; also scopes that hold nothing authored.
  Mapping layer_attributes;
  // {metadata, attributes, layer_attributes}
  Value to_value() const;
};

// Every release of the product whose root file is `usda_path`: each "*.usda" entry of its
// releases directory (hidden names too) that has a valid default prim, in name order, then
// sorted stably by the timestamp text. Empty when there is no releases directory.
std::vector<ReleaseRecord> list_releases(const std::filesystem::path& usda_path);

// The release frozen under `version` (sanitised as the freeze sanitises it), or std::nullopt
// when no such file exists.
std::optional<ReleaseSnapshot> read_release(const std::filesystem::path& usda_path, const std::string& version);

}  // namespace velmor::releases
