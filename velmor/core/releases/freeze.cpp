#include "velmor/core/releases/freeze.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

#include "velmor/core/product_twin/layout.hpp"
#include "velmor/core/product_twin/temporaries.hpp"
#include "velmor/core/product_twin/twin_lock.hpp"
#include "velmor/core/releases/release_file.hpp"
#include "velmor/core/releases/validation_summary.hpp"
#include "velmor/platform/workspace.hpp"
#include "velmor/support/files.hpp"
#include "velmor/support/process.hpp"
#include "velmor/support/pytext.hpp"
#include "velmor/support/text.hpp"
#include "velmor/usd/attribute.hpp"
#include "velmor/usd/dictionary_order.hpp"
#include "velmor/usd/layer.hpp"
#include "velmor/usd/schema.hpp"
#include "velmor/usd/stage.hpp"

namespace velmor::releases {
namespace fs = std::filesystem;

namespace {

// The input layers a release captures, in capture order.
constexpr std::string_view kInputLayers[] = {"design_intent", "prototype", "manufacturing", "benchmark"};

FreezeResult failure(std::string message) {
  return FreezeResult{.status = "error", .error = std::move(message)};
}

// One attribute as a release copies it, read where the product's layers hold it: the product's
// stage outlives the freeze's use of it, and is not edited meanwhile.
struct Captured {
  const usd::AttributeSpec* named_like;  // the strongest spec: the copy takes its name
  usd::ValueTypeName type;
  const usd::Value* value;
  std::string doc;
};

// The attribute as a release copies it: std::nullopt for release metadata and for an
// attribute with no authored value, or none at the default time.
std::optional<Captured> capture(const usd::Path& prim_path, const usd::AttributeStack& attribute) {
  if (attribute.GetName().starts_with(kReleaseAttributePrefix) || !attribute.HasAuthoredValue()) return std::nullopt;
  const usd::Value& value = attribute.Get();
  if (value.IsEmpty()) return std::nullopt;
  const std::optional<usd::ValueTypeName> type = attribute.GetTypeName();
  if (!type) {
    throw usd::Error("cannot copy <" + prim_path.AppendProperty(attribute.GetName()).GetString() + ">: unknown type '" +
                     attribute.GetTypeNameText() + "'");
  }
  // An authored value has a spec.
  return Captured{attribute.GetSpecs().front(), *type, &value, attribute.GetDocumentation()};
}

std::vector<Captured> capture_all(const usd::Prim& prim) {
  std::vector<Captured> captured;
  for (const usd::AttributeStack& attribute : prim.GetAttributeStacks()) {
    if (auto c = capture(prim.GetPath(), attribute)) captured.push_back(std::move(*c));
  }
  return captured;
}

// A prim of the release, written at the layer level: the release layer is new and only this
// freeze writes it, so no composed view needs to be asked where each attribute goes.
struct ReleasePrim {
  usd::PrimSpecHandle spec;
  std::string type;

  static ReleasePrim define(usd::Stage& release, const usd::Path& path, const std::string& type) {
    release.DefinePrim(path, type);
    return {release.GetRootLayer()->GetPrimAtPath(path), type};
  }
};

void author(const ReleasePrim& prim, const Captured& c) {
  const usd::AttributeSpecHandle attribute = usd::NewAttributeSpec(prim.spec, prim.type, *c.named_like, c.type);
  attribute->SetDefaultValue(*c.value);
  if (!c.doc.empty()) attribute->SetDocumentation(c.doc);
}

// One of the release's own attributes (kReleaseAttributePrefix).
struct Metadata {
  std::string name;
  usd::ValueTypeName type;
  usd::Value value;
};

Metadata metadata(std::string_view name, std::string value) {
  return {std::string(kReleaseAttributePrefix) + std::string(name), usd::ValueTypeNames::String, usd::Value(std::move(value))};
}

// The release prim's attributes: its metadata among the copies, in name order, as far as the
// copies are in that order (the product's composed order). The release is written in name order,
// so authored in it the writing sorts nothing.
void author_release_prim(const ReleasePrim& prim, std::vector<Metadata> own, const std::vector<Captured>& copies) {
  const auto by_name = [](const Metadata& a, const Metadata& b) { return usd::DictionaryLess(a.name, b.name); };
  std::sort(own.begin(), own.end(), by_name);
  prim.spec->ReserveProperties(own.size() + copies.size());
  auto next = own.begin();
  const auto author_next = [&] {
    usd::NewAttributeSpec(prim.spec, prim.type, next->name, next->type)->SetDefaultValue(std::move(next->value));
    ++next;
  };
  for (const Captured& c : copies) {
    while (next != own.end() && usd::DictionaryLess(next->name, c.named_like->GetName())) author_next();
    author(prim, c);
  }
  while (next != own.end()) author_next();
}

// Scopes for the input layers that have the product prim; the names of those that received
// an attribute.
std::vector<std::string> capture_layers(const usd::Stage& product, usd::Stage& release, const usd::Path& prim_path) {
  std::vector<std::string> captured;
  for (std::string_view name : kInputLayers) {
    const usd::LayerHandle layer = product_twin::find_layer_by_name(product, name);
    if (!layer) continue;
    const usd::Prim prim = usd::Stage::Open(layer)->GetPrimAtPath(prim_path);
    if (!prim) continue;
    const ReleasePrim scope =
        ReleasePrim::define(release, prim_path.AppendChild("layers").AppendChild(std::string(name)), "Scope");
    const std::vector<Captured> copies = capture_all(prim);
    scope.spec->ReserveProperties(copies.size());
    for (const Captured& c : copies) author(scope, c);
    if (!copies.empty()) captured.emplace_back(name);
  }
  return captured;
}

// Why the folder's file system would not take a file of that name and whole path; none when it
// would. The hidden temporary shortens its own name, so without this a name too long would only
// fail at the publish, after all the work.
std::optional<std::string> beyond_folder_limits(const fs::path& dir, const fs::path& file) {
  const long name_max = ::pathconf(dir.c_str(), _PC_NAME_MAX);  // -1: no limit
  const long path_max = ::pathconf(dir.c_str(), _PC_PATH_MAX);  // counts the terminating NUL
  const std::size_t name = file.filename().string().size(), path = file.string().size();
  if (name_max > 0 && name > static_cast<std::size_t>(name_max))
    return "its name has " + std::to_string(name) + " bytes, the folder takes " + std::to_string(name_max);
  if (path_max > 0 && path >= static_cast<std::size_t>(path_max))
    return "its path has " + std::to_string(path) + " bytes, the folder takes " + std::to_string(path_max - 1);
  return std::nullopt;
}

// What git answered when asked for the commit.
struct CommitLookup {
  std::optional<std::string> commit;
  std::string cut_short{};  // the signal that ended git before it could answer; empty when none did
};

CommitLookup look_up_git_commit(const std::optional<fs::path>& cwd) {
  constexpr std::chrono::seconds kLimit{3};
  try {
    const process::Result r =
        process::run({"git", "rev-parse", "--short", "HEAD"}, {.timeout = kLimit, .cwd = cwd ? *cwd : platform::workspace_root()});
    if (r.outcome == process::Outcome::completed && r.returncode < 0) {
      const char* name = ::sigabbrev_np(-r.returncode);
      return {.commit = std::nullopt,
              .cut_short = "was ended by signal " + (name ? "SIG" + std::string(name) : std::to_string(-r.returncode))};
    }
    if (r.outcome != process::Outcome::completed || r.returncode != 0) return {};
    std::string commit = text::strip(text::decode_utf8(r.out));
    if (commit.empty()) return {};
    return {.commit = std::move(commit)};
  } catch (const std::exception&) {
    return {};  // no git, no directory, no workspace root: a release without a commit
  }
}

std::vector<std::string> components(const std::string& path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    std::string part = path.substr(start, slash - start);
    if (!part.empty() && part != ".") out.push_back(std::move(part));
    start = slash + 1;
  }
  return out;
}

}  // namespace

FreezeTime FreezeTime::utc(run_files::Instant at) {
  return FreezeTime{std::chrono::local_time<std::chrono::microseconds>(at.time_since_epoch()), std::chrono::minutes(0)};
}

std::string FreezeTime::iso_text() const {
  using namespace std::chrono;
  const auto day = floor<days>(wall);
  const year_month_day date(day);
  const hh_mm_ss<microseconds> time(wall - day);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(date.year()),
                        static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                        static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                        static_cast<int>(time.seconds().count()));
  std::string out(buf, static_cast<std::size_t>(n));
  if (const auto us = time.subseconds().count()) {
    std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(us));
    out += buf;
  }
  if (utc_offset) {
    const long long total = utc_offset->count(), magnitude = total < 0 ? -total : total;
    std::snprintf(buf, sizeof buf, "%c%02lld:%02lld", total < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
    out += buf;
  }
  return out;
}

Value FreezeResult::to_value() const {
  if (!ok()) return Value(Mapping{{"status", status}, {"error", error}});
  return Value(Mapping{{"status", status},
                       {"version", version},
                       {"path", path},
                       {"source", source},
                       {"timestamp", timestamp},
                       {"git_commit", git_commit ? Value(*git_commit) : Value()},
                       {"attributes_captured", attributes_captured},
                       {"layers_captured", Value(List(layers_captured.begin(), layers_captured.end()))}});
}

std::optional<std::string> read_git_commit(const std::optional<fs::path>& cwd) { return look_up_git_commit(cwd).commit; }

std::string source_text(const fs::path& root, const fs::path& workspace_root) {
  const std::string workspace = workspace_root.string();
  if (workspace.starts_with('/')) {
    const std::vector<std::string> inside = components(workspace), path = components(root.string());
    if (path.size() >= inside.size() && std::equal(inside.begin(), inside.end(), path.begin())) {
      std::string relative;
      for (std::size_t i = inside.size(); i < path.size(); ++i) relative += (relative.empty() ? "" : "/") + path[i];
      return relative.empty() ? "." : relative;
    }
  }
  return root.string();
}

FreezeResult freeze_release(const fs::path& usda_path, const std::string& version, const std::string& notes,
                            std::optional<FreezeTime> timestamp) {
  const fs::path root = resolved_root(usda_path);
  std::error_code ec;
  if (!fs::exists(root, ec)) return failure("Product USD not found: " + root.string());
  const std::string sanitised = sanitise_version(version);
  if (sanitised.empty()) return failure("Invalid version: " + pytext::quote(version));
  const fs::path dir = releases_dir(root);
  fs::create_directories(dir);
  const fs::path release = dir / (sanitised + ".usda");
  const std::string exists_message =
      "Release " + sanitised + " already exists at " + release.string() + ". Releases are immutable \u2014 create a new version.";
  if (fs::exists(fs::symlink_status(release, ec))) return failure(exists_message);

  // Shared for every read of the twin's layers, so that no save in another thread is seen half done.
  const product_twin::TwinLock lock = product_twin::lock_twin_shared(root);
  const usd::StageHandle product = usd::Stage::OpenDetached(root.string());
  product_twin::sweep_twin_temporaries(*product->GetRootLayer());
  const usd::Prim product_prim = product->GetDefaultPrim();
  if (!product_prim) return failure("Product USD has no default prim");
  const std::vector<Captured> snapshot = capture_all(product_prim);

  std::optional<files::PendingFile> pending;
  std::optional<std::string> refused = beyond_folder_limits(dir, release);
  try {
    if (!refused) pending.emplace(release);
  } catch (const Error& e) {
    refused = e.what();  // the folder refuses the temporary: a failure like a name it cannot hold
  }
  if (refused) return failure("Could not create release layer at " + release.string() + ": " + *refused);
  const usd::StageHandle stage = usd::Stage::Open(usd::Layer::CreateAnonymous());
  const usd::Path prim_path = product_prim.GetPath();
  const ReleasePrim prim = ReleasePrim::define(*stage, prim_path, "Xform");
  stage->SetDefaultPrim(stage->GetPrimAtPath(prim_path));

  const std::string time_text = timestamp.value_or(FreezeTime::utc(run_files::now_utc())).iso_text();
  CommitLookup git = look_up_git_commit(root.parent_path());
  if (!git.cut_short.empty()) {
    throw RuntimeError("Release " + sanitised + " not frozen: git, asked for the commit of " + root.parent_path().string() +
                       ", " + git.cut_short + ". Nothing was written; freeze again.");
  }
  FreezeResult result{.version = sanitised, .path = release.string(), .source = root.string(), .timestamp = time_text,
                      .git_commit = std::move(git.commit)};
  std::vector<Metadata> own;
  own.push_back(metadata("version", sanitised));
  own.push_back(metadata("timestamp", result.timestamp));
  own.push_back(metadata("notes", notes));
  if (result.git_commit) own.push_back(metadata("git_commit", *result.git_commit));
  own.push_back(metadata("source", source_text(root, platform::workspace_root())));
  own.push_back(metadata("validation_summary", build_validation_summary(*product)));
  result.layers_captured = capture_layers(*product, *stage, prim_path);
  own.push_back({std::string(kReleaseAttributePrefix) + "layers", usd::ValueTypeNames::StringArray, usd::Value(result.layers_captured)});
  author_release_prim(prim, std::move(own), snapshot);
  result.attributes_captured = static_cast<std::int64_t>(snapshot.size());

  try {
    pending->publish(stage->GetRootLayer()->ExportToString());
  } catch (const files::FileExistsError&) {
    return failure(exists_message);
  }
  return result;
}

}  // namespace velmor::releases
