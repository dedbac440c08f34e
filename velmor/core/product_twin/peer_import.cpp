/*
 * Brings a peer's state into a product twin in two ways: its whole layer, stored under
 * layers/imported and appended to the root as the weakest sublayer, and its results-history lines,
 * merged into the prototype layer's resultsHistory. check_peer_layer runs before the twin's
 * exclusive lock is taken, so a refused layer writes nothing. New history lines are deduplicated
 * by line_identity against the receiving layer's own lines, then written through PrimEdits.
 */
#include "velmor/core/product_twin/peer_import.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <unordered_set>

#include "velmor/core/product_twin/layout.hpp"
#include "velmor/core/product_twin/prim_edits.hpp"
#include "velmor/core/product_twin/temporaries.hpp"
#include "velmor/core/product_twin/twin_lock.hpp"
#include "velmor/support/errors.hpp"
#include "velmor/support/files.hpp"
#include "velmor/support/keyed_hash.hpp"
#include "velmor/support/pytext.hpp"
#include "velmor/support/text.hpp"

namespace velmor::product_twin {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kImportedDir = "layers/imported/";
// A peer is compared with these through its safe name, not the name as given.
constexpr std::array<std::string_view, 6> kOwnLayerNames = {"twin",    "manufacturing", "prototype",
                                                             "benchmark", "session",     "design_intent"};

// Refuses, before anything is written, a peer layer that must not be imported.
void check_peer_layer(const std::string& name, const std::string& safe, const std::string& usda_text,
                      const fs::path& owner_file) {
  // Messages quote the name as given, since several names can share one safe name.
  const std::string who = "Cannot import the layer of peer " + pytext::repr(Value(name));
  if (std::find(kOwnLayerNames.begin(), kOwnLayerNames.end(), safe) != kOwnLayerNames.end())
    throw ValueError(who + ": " + pytext::repr(Value(safe)) + " is the name of one of the twin's own layers");
  try {
    // The text is parsed into a throwaway anonymous layer only to prove that it reads; nothing of
    // that layer is kept.
    usd::Layer::CreateAnonymous("peer")->ImportFromString(usda_text);
  } catch (const usd::Error& e) {
    throw ValueError(who + ": its text is not a valid USD layer: " + e.what());
  }
  std::optional<std::string> owner = files::read_if_exists(owner_file);
  // A different name in the owner file means two peers map to one safe name, e.g. "a b" and "a#b"
  // both give "a_b"; a missing owner file passes.
  if (owner && *owner != name)
    throw ValueError(who + ": its file " + std::string(kImportedDir) + safe + ".usda belongs to peer " +
                     pytext::repr(Value(*owner)));
}

// The identity of a history line: its first "run=" field, else its first field.
std::string_view line_identity(std::string_view line) {
  const std::string_view first = line.substr(0, line.find('|'));
  // Walks the '|'-separated fields from left to right: "t1|solver=x|run=42" gives "run=42",
  // "t1|cd=0.3" gives "t1". The result is a view into `line`.
  for (std::size_t pos = 0;;) {
    const std::size_t bar = line.find('|', pos);
    const std::string_view field = line.substr(pos, bar == std::string_view::npos ? std::string_view::npos : bar - pos);
    if (field.starts_with("run=")) return field;
    if (bar == std::string_view::npos) return first;
    pos = bar + 1;
  }
}

}  // namespace

std::string peer_safe_name(const std::string& name) {
  // The empty name and "peer" share this safe name; the owner file tells them apart.
  if (name.empty()) return "peer";
  std::string out;
  for (char32_t c : text::to_utf32(text::decode_utf8(name))) {
    if (c == U'_' || c == U'-' || text::is_letter_or_number(c))
      text::append_utf8(out, c);
    else
      out += '_';
  }
  return out;
}

bool import_layer_weaker(const fs::path& usda_path, const std::string& name, const std::string& usda_text) {
  std::error_code ec;
  // This returns before any check, so an absent root answers false even for a peer that would be
  // refused.
  if (!fs::is_regular_file(usda_path, ec)) return false;
  const std::string safe = peer_safe_name(name);
  const std::string rel = std::string(kImportedDir) + safe + ".usda";
  const fs::path dir = usda_path.parent_path();
  const fs::path target = dir / rel;
  const fs::path owner_file = dir / kImportedDir / (safe + ".peer");
  check_peer_layer(name, safe, usda_text, owner_file);

  // The lock is held until return, covering the file writes and the sublayer edit.
  const TwinLock lock = lock_twin_exclusive(usda_path);
  fs::create_directories(target.parent_path());
  bool changed = true;
  if (std::optional<std::string> stored = files::read_if_exists(target)) {
    // A decode that changes the bytes marks text that is not UTF-8; this throws before the new
    // text overwrites the file.
    if (text::decode_utf8(*stored) != *stored)
      throw ValueError("The stored peer layer " + target.string() + " is not UTF-8 text");
    changed = text::universal_newlines(std::move(*stored)) != usda_text;
  }
  // Only the first importer records ownership; a different owner was already refused above.
  if (!fs::exists(owner_file)) files::replace_atomically(owner_file, name);
  files::replace_atomically(target, usda_text);

  usd::LayerHandle root = usd::Layer::OpenDetached(clean_path_text(usda_path));
  if (!root) return changed;
  sweep_twin_temporaries(*root);
  std::vector<std::string> sublayers = root->GetSubLayerPaths();
  // Match on exact text: an entry naming the same file with another spelling is not recognized.
  if (std::find(sublayers.begin(), sublayers.end(), rel) != sublayers.end()) return changed;
  // Appended last, the peer's layer is the weakest sublayer, so every earlier sublayer overrides
  // its values.
  sublayers.push_back(rel);
  root->SetSubLayerPaths(sublayers);
  root->Save();
  return true;
}

std::int64_t import_history_entries(const fs::path& usda_path, const std::vector<std::string>& raw_entries) {
  std::error_code ec;
  // With no root or nothing to import, this answers 0 before the lock is taken.
  if (!fs::is_regular_file(usda_path, ec) || raw_entries.empty()) return 0;
  const TwinLock lock = lock_twin_exclusive(usda_path);
  usd::StageHandle stage = open_twin_stage(usda_path);
  const usd::LayerHandle& root = stage->GetRootLayer();
  usd::LayerHandle receiving = layer_to_write(*stage, "prototype");
  usd::PrimSpecHandle spec = product_prim_spec(*stage, *receiving);
  if (!spec) return 0;

  std::vector<std::string> lines = layer_lines(*spec, "resultsHistory");
  std::unordered_set<std::string, KeyedHash> seen;
  // Only the receiving layer's own lines count as held; lines in other layers are not seen.
  for (const std::string& line : lines) seen.emplace(line_identity(line));
  std::int64_t added = 0;
  for (const std::string& line : raw_entries) {
    // A received line whose identity matches an earlier received line is also skipped, so the
    // first line of each identity wins.
    if (line.empty() || !seen.emplace(line_identity(line)).second) continue;
    lines.push_back(line);
    ++added;
  }
  if (added == 0) return 0;

  PrimEdits edits(spec);
  edits.set("resultsHistory", usd::Value(std::move(lines)), usd::ValueTypeNames::StringArray);
  edits.apply();
  receiving->Save();
  root->Save();
  return added;
}

}  // namespace velmor::product_twin
