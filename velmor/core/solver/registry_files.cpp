/*
 * Finds the three registry files under the platform home and the data directory, reads each one as
 * UTF-8 YAML, and builds the merged solver registry from them. load_yaml_file reduces a file to
 * one of three results: absent, a parsed document, or the text of a parse error. The _load_*
 * functions turn that into a defaults document, a user registry with an optional unreadable
 * reason, or a text-keyed mirror map. build_merged combines the three, and _registry caches the
 * result under a WatchKey of both paths and their stat stamps. Writers hold lock_user_registry,
 * save through a temporary file, then call _registry_reload.
 */
#include "velmor/core/solver/registry_files.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "velmor/core/solver/record_text.hpp"
#include "velmor/platform/paths.hpp"
#include "velmor/support/files.hpp"
#include "velmor/support/log.hpp"
#include "velmor/support/text.hpp"
#include "velmor/support/yaml.hpp"

namespace velmor::solver {
namespace {

constexpr const char* kRegistryName = "solvers-registry.yaml";
constexpr const char* kMirrorName = "registry-mirror.yaml";

// Relaxed counters that order nothing and only feed registry_file_access: each regular_file_stamp
// call adds one status query, and each read_utf8 call adds one read.
std::atomic<uint64_t> status_queries{0};
std::atomic<uint64_t> reads{0};

// What identifies one state of a watched file.
struct FileStamp {
  int64_t mtime_sec = 0;
  int64_t mtime_nsec = 0;
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  bool operator==(const FileStamp&) const = default;
};

// One stat() of `path`: its stamp when it is an existing regular file (links followed).
std::optional<FileStamp> regular_file_stamp(const std::filesystem::path& path) {
  status_queries.fetch_add(1, std::memory_order_relaxed);
  struct stat st {};
  // A failed stat (missing file, no permission) and a directory or other non-regular file all give
  // nullopt, so load_yaml_file treats every one of them as absent.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return FileStamp{st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_dev, st.st_ino, st.st_size};
}

bool is_file(const std::filesystem::path& path) {
  return regular_file_stamp(path).has_value();
}

std::string read_utf8(const std::filesystem::path& path) {
  reads.fetch_add(1, std::memory_order_relaxed);
  std::string bytes = files::read(path);
  // Any difference between the bytes and their decoded form refuses the whole file; load_yaml_file
  // does not catch this ValueError, so it reaches the loader's caller.
  if (text::decode_utf8(bytes) != bytes) {
    throw ValueError("'utf-8' codec can't decode " + path.string() + ": invalid UTF-8");
  }
  return bytes;
}

// One registry file: absent (not an existing regular file), its YAML document, or the text of
// the parse error that the caller words into its warning.
struct YamlFile {
  bool exists = false;
  std::optional<Value> document;
  std::string parse_error;
};

YamlFile load_yaml_file(const std::filesystem::path& path) {
  YamlFile file;
  if (!is_file(path)) return file;
  file.exists = true;
  // Only yaml::ParseError is turned into parse_error; read failures and the UTF-8 ValueError
  // propagate instead of producing an empty part.
  try {
    file.document = yaml::load(read_utf8(path));
  } catch (const yaml::ParseError& e) {
    file.parse_error = e.what();
  }
  return file;
}

Value empty_defaults() { return Mapping{{"solvers", Mapping{}}, {"domains", Mapping{}}}; }

struct WatchKey {
  std::filesystem::path registry_path;
  std::filesystem::path mirror_path;
  std::optional<FileStamp> registry;
  std::optional<FileStamp> mirror;
  bool operator==(const WatchKey&) const = default;
};

// Paths and stamps are taken fresh at each call, so a moved platform home changes the key even
// when both files are missing. The defaults file is not part of the key, so editing it goes unseen
// until _registry_reload.
WatchKey watch_key() {
  const std::filesystem::path home = platform::velmor_home();
  WatchKey key{home / kRegistryName, home / kMirrorName, std::nullopt, std::nullopt};
  key.registry = regular_file_stamp(key.registry_path);
  key.mirror = regular_file_stamp(key.mirror_path);
  return key;
}

// The merged-registry cache, shared by every thread of the host.
struct RegistryCache {
  std::mutex mutex;
  RecordPtr merged;
  WatchKey key;
};

RegistryCache& registry_cache() {
  static RegistryCache cache;
  return cache;
}

// Adds the entries of `source` to `merged`, aliases in their text form; entries that are not
// mappings are left out. `on_clash` decides about an alias that `merged` already holds.
template <typename OnClash>
void merge_entries(Mapping& merged, const Mapping& source, OnClash on_clash) {
  for (const auto& [key, entry] : source) {
    // Keys are compared in text form: YAML keys 12 and '12' in one source become the same alias,
    // and the later one goes to on_clash.
    std::string alias = text_form(key);
    if (!entry.is_mapping()) {
      log::solver.warning(fmt("Registry entry '%s' is not a mapping - ignored", alias));
      continue;
    }
    // The first entry with an alias keeps both its position and its value; later entries with the
    // same alias never overwrite it.
    if (merged.contains(alias)) {
      on_clash(alias);
      continue;
    }
    merged.set(alias, entry);
  }
}

// Index in insertion order. The only caller passes an alias that merged already contains.
size_t position_of(const Mapping& merged, const std::string& alias) {
  const auto& entries = merged.entries();
  return static_cast<size_t>(std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.first == alias; }) -
                             entries.begin());
}

void apply_mirror(Mapping& merged, const Value& mirror) {
  for (const auto& [alias, image] : mirror.as_mapping()) {
    Value* entry = merged.find(alias);
    if (entry == nullptr) {
      log::solver.warning(
          fmt("Registry mirror names unknown solver '%s' - ignored", alias.as_string()));
      continue;
    }
    // Only an entry with a truthy image is redirected, so a mirror line can never give an image to
    // a solver that declares none.
    if (!entry->get("image").truthy()) {
      log::solver.warning(fmt("Registry mirror names '%s', which declares no image - ignored",
                              alias.as_string()));
      continue;
    }
    // Copied before the set below replaces it, so mirrored_from holds the image the registry
    // declared.
    Value previous = entry->get("image");
    entry->as_mapping().set("image", image);
    entry->as_mapping().set("mirrored_from", std::move(previous));
  }
}

// Reads the defaults, user registry and mirror anew on every call; a TypeError or read error from
// any loader aborts the build.
RecordPtr build_merged() {
  Value defaults = _load_defaults();
  UserRegistry user = _load_user_registry();

  Mapping merged;
  if (const Value* shipped = defaults.find("solvers"); shipped && shipped->is_mapping()) {
    merge_entries(merged, shipped->as_mapping(), [](const std::string&) {});
  }
  // The built-ins fill positions 0 to builtins-1. With built-ins aero and cfd (builtins = 2), a
  // user cfd clashes at position 1 and is logged as shadowing; a second user x clashes at position
  // 2 and is dropped silently.
  const size_t builtins = merged.size();
  merge_entries(merged, user.solvers.as_mapping(), [&](const std::string& alias) {
    // Otherwise an earlier user entry has the same text form: the first stays, silently.
    if (position_of(merged, alias) < builtins)
      log::solver.debug(fmt("User solver '%s' shadows built-in — skipped", alias));
  });
  // Applied after both merges, so built-ins and user entries can be redirected alike.
  apply_mirror(merged, _load_mirror());
  return std::make_shared<const Value>(std::move(merged));
}

}  // namespace

std::filesystem::path registry_file() { return platform::velmor_home() / kRegistryName; }
std::filesystem::path mirror_file() { return platform::velmor_home() / kMirrorName; }
std::filesystem::path defaults_file() { return platform::data_dir() / "solvers-defaults.yaml"; }

Value _load_defaults() {
  const std::filesystem::path path = defaults_file();
  YamlFile file = load_yaml_file(path);
  if (!file.exists) {
    log::solver.warning(fmt("Built-in solver defaults not found at %s — using empty registry", path.string()));
    return empty_defaults();
  }
  if (!file.document) {
    log::solver.warning(fmt("Invalid solver defaults YAML: %s", file.parse_error));
    return empty_defaults();
  }
  // A document that parses to a list or a scalar is replaced without the warnings logged above.
  if (!file.document->is_mapping()) return empty_defaults();
  return std::move(*file.document);
}

UserRegistry _load_user_registry() {
  const std::filesystem::path path = registry_file();
  UserRegistry result;
  YamlFile file = load_yaml_file(path);
  // A missing file leaves unreadable unset, so a writer may create the file.
  if (!file.exists) return result;
  if (!file.document) {
    log::solver.warning(fmt("Invalid solver registry YAML: %s", file.parse_error));
    result.unreadable = path.string() + " is not valid YAML (" + file.parse_error + ")";
    return result;
  }
  // A null document counts as an empty registry that may be written, not as an unreadable one.
  if (file.document->is_null()) return result;
  if (!file.document->is_mapping()) {
    result.unreadable = path.string() + " does not hold a mapping";
    return result;
  }
  const Value& solvers = file.document->get("solvers");
  if (solvers.is_null()) return result;
  // A `solvers` of the wrong kind raises instead of setting unreadable, so both build_merged and
  // writers fail on it.
  if (!solvers.is_mapping()) throw TypeError("expected a mapping under 'solvers' in " + path.string());
  result.solvers = solvers;
  return result;
}

Value _load_mirror() {
  const std::filesystem::path path = mirror_file();
  Mapping result;
  YamlFile file = load_yaml_file(path);
  if (!file.exists) return result;
  if (!file.document) {
    log::solver.warning(fmt("Invalid registry mirror YAML at %s: %s", path.string(), file.parse_error));
    return result;
  }
  const Value& document = *file.document;
  if (!document.is_mapping()) {
    log::solver.warning(fmt("Registry mirror at %s is not a mapping - ignored", path.string()));
    return result;
  }
  const Value* nested = document.find("solvers");
  // Accepts both {solvers: {alias: image}} and a flat {alias: image}. When `solvers` exists but is
  // not a mapping, the top level is read flat, and `solvers` itself is kept only if its value is a
  // non-blank string.
  const Mapping& pairs = nested && nested->is_mapping() ? nested->as_mapping() : document.as_mapping();
  for (const auto& [alias, image] : pairs) {
    // Non-text and blank images are dropped silently; the kept value is the original, unstripped
    // text.
    if (image.is_string() && !text::strip(image.as_string()).empty()) {
      result.set(text_form(alias), image);
    }
  }
  return result;
}

files::PathLock lock_user_registry() {
  const std::filesystem::path path = registry_file();
  // The directory must exist before the lock file beside the registry can be created.
  std::filesystem::create_directories(path.parent_path());
  return files::PathLock::exclusive(path, files::lock_file_beside(path));
}

const Value* _user_registry_key(const Value& solvers, const std::string& alias) {
  // File order, first match: with keys yes and 'True' both answering to "True", the hand-written
  // yes is returned, the same entry merge_entries keeps.
  for (const auto& [key, entry] : solvers.as_mapping())
    if (text_form(key) == alias) return &key;
  return nullptr;
}

void _save_user_registry(const Value& solvers) {
  const std::filesystem::path path = registry_file();
  std::filesystem::create_directories(path.parent_path());
  std::filesystem::path temp = path;
  // solvers-registry.yaml becomes solvers-registry.tmp. This one fixed name is why every writer
  // must hold lock_user_registry.
  temp.replace_extension(".tmp");
  // Keys are sorted on each save, so after the first write the file's order, and with it the
  // merged registry's user order, is alphabetical.
  const std::string text = yaml::dump(Mapping{{"solvers", solvers}}, {.sort_keys = true});
  try {
    // Parsed back before anything touches the disk, so a refused save leaves both the registry and
    // the temporary file untouched.
    yaml::load(text);
  } catch (const yaml::ParseError& e) {
    throw ValueError("the solver registry would no longer load (" + std::string(e.what()) + "), so it was not saved");
  }
  files::replace_atomically_via(path, temp, text);
}

RecordPtr _registry() {
  WatchKey key = watch_key();
  RegistryCache& cache = registry_cache();
  {
    std::lock_guard lock(cache.mutex);
    // A hit needs a built registry and an identical key, meaning the same paths and the same
    // stamps for both files; after _registry_reload, merged is null, so nothing hits.
    if (cache.merged && cache.key == key) return cache.merged;
  }
  // Built without the lock: a rebuild reads files, and a failed one leaves the cache as it was.
  RecordPtr merged = build_merged();
  // Two threads that miss together both build; the last one to store wins, and each returns the
  // registry it built itself.
  std::lock_guard lock(cache.mutex);
  cache.merged = merged;
  cache.key = std::move(key);
  return merged;
}

// Reads and parses the defaults file on every call; it uses no cache.
Value _domain_meta() {
  Value defaults = _load_defaults();
  const Value* domains = defaults.find("domains");
  if (domains == nullptr || !domains->is_mapping()) return Mapping{};
  return *domains;
}

void _registry_reload() {
  RegistryCache& cache = registry_cache();
  std::lock_guard lock(cache.mutex);
  cache.merged = nullptr;
  cache.key = WatchKey{};
}

RegistryFileAccess registry_file_access() {
  return {status_queries.load(std::memory_order_relaxed), reads.load(std::memory_order_relaxed)};
}

}  // namespace velmor::solver
