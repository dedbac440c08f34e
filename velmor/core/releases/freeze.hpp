#pragma once
// Freezing a product twin into a named, immutable release file.
//
//   releases::FreezeResult r = releases::freeze_release("products/car/car.usda", "1.1", "after the wing change");
//   if (!r.ok()) show(r.error);          // "Release 1.1 already exists at ... — create a new version."
//   r.to_value();   // {status: frozen, version, path, source, timestamp, git_commit, attributes_captured, layers_captured}
//
// The file (releases/<sanitised version>.usda beside the resolved root file, through velmor/usd)
// holds a `def Xform` root prim named and set as the product's default prim, with: the string
// metadata velmor:release:version, timestamp, notes, git_commit (only when git named one),
// source, validation_summary; the composed copy (every attribute of the product prim with an
// authored value that is not none, type name and non-empty doc kept, velmor:release:* never
// copied); "layers/<name>" Scopes, one per input layer (design_intent, prototype,
// manufacturing, benchmark, in that order) that has the product prim, filled from a stage on
// that layer alone; and velmor:release:layers, the scopes that received an attribute. No
// sublayers: a release is self-contained. The product twin is only read.
//
// Failures answered as records, in this order: "Product USD not found: <root>", "Invalid
// version: <quoted>", "Release <v> already exists at <path>. Releases are immutable — create a
// new version.", "Product USD has no default prim", "Could not create release layer at <path>:
// <why>" (the folder's limit passed, or the system's refusal of the temporary and its reason).
// Everything else raises and passes out (the releases directory, a root that does not read, a
// target that is not a number in the summary, the workspace root, a commit lookup cut short, a
// failed write).
//
// Choices made here:
// - No release file exists until the release is whole. The freeze creates a hidden temporary
//   beside the release path first (its failure is "Could not create release layer"), builds the
//   release in an anonymous layer, and publishes its text at the end by a rename that never
//   replaces anything (files::create_exclusive): when another freeze took the path meanwhile,
//   the answer is the "already exists" failure and the other release stays. No failure leaves a
//   release file; a crash leaves at most the hidden temporary, which the listing never takes
//   for a release.
// - A release file whose name or path is beyond the releases folder's own limits (pathconf's
//   NAME_MAX and PATH_MAX) is "Could not create release layer" too, found before the temporary,
//   which shortens its own name and so would not tell.
// - The source is the root path relative to the workspace root when it lies inside it by
//   whole components, compared as written (repeated "/" and "." components dropped, links not
//   resolved, ".." kept as a component); a relative workspace root contains nothing, so the
//   source is then stored absolute.
// - The twin is read under its shared lock (product_twin/twin_lock.hpp), so a save running in
//   another thread is never seen half applied. As every write of the twin, the freeze clears
//   what killed writes left in the twin's folders (product_twin/temporaries.hpp).
// - A commit lookup cut short by a signal (git ended by it, as by a Ctrl-C or a kill meant for
//   the freeze) stops the freeze with a RuntimeError saying so, and nothing is written: the
//   person meant to stop, and a release without velmor:release:git_commit must mean that git
//   named no commit (no work tree, no git, or no answer within its 3 s), since the release file
//   holds no field beyond its fixed ones to say why. read_git_commit still answers std::nullopt.
// - The freeze time is a wall-clock date-time with an optional offset (FreezeTime), stored
//   unconverted; by default the current UTC time with "+00:00".
// - The release prim's attributes are authored in name order (dictionary order), the order the
//   written file holds them in whatever order they are authored, so that the writing sorts
//   nothing; the file is byte for byte the one authoring in the listed order writes. The
//   composed copy and the scopes read each attribute once, where the product's layers hold it
//   (its specs taken together, usd::AttributeStack), and copy each value once.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "velmor/core/run_files.hpp"
#include "velmor/support/value.hpp"

namespace velmor::releases {

struct FreezeTime {
  std::chrono::local_time<std::chrono::microseconds> wall;
  std::optional<std::chrono::minutes> utc_offset{};  // none: a time without offset

  static FreezeTime utc(run_files::Instant at);
  // "2026-04-19T10:15:30.123456+00:00": a fraction only when there are microseconds, the
  // offset only when there is one.
  std::string iso_text() const;
};

struct FreezeResult {
  std::string status = "frozen";  // or "error", with `error`
  std::string error{};
  std::string version{};
  std::string path{};
  std::string source{};  // the absolute root path
  std::string timestamp{};
  std::optional<std::string> git_commit{};
  std::int64_t attributes_captured = 0;
  std::vector<std::string> layers_captured{};

  bool ok() const { return status == "frozen"; }
  // {status, version, path, source, timestamp, git_commit, attributes_captured,
  // layers_captured}, or {status, error} for a failure.
  Value to_value() const;
};

FreezeResult freeze_release(const std::filesystem::path& usda_path, const std::string& version,
                            const std::string& notes = "", std::optional<FreezeTime> timestamp = std::nullopt);

// The short commit of HEAD as `git rev-parse --short HEAD` run in `cwd` (else the workspace
// root) gives it within 3 s; std::nullopt on any failure or an empty answer, git cut short
// included. Never raises.
std::optional<std::string> read_git_commit(const std::optional<std::filesystem::path>& cwd = std::nullopt);

// The root path as the release stores it: relative to `workspace_root` when inside it, else whole.
std::string source_text(const std::filesystem::path& root, const std::filesystem::path& workspace_root);

}  // namespace velmor::releases
