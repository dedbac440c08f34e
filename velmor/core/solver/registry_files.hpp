#pragma once
// The three registry files and the merged registry of solvers.
//
//   RecordPtr reg = solver::_registry();          // alias -> thin entry, shared, never changed
//   for (const auto& [alias, entry] : reg->as_mapping()) ...
//   Value meta = solver::_domain_meta();          // domain -> {default, status}, read anew
//
//   // A writer of the user registry (registration, removal, tier promotion):
//   files::PathLock lock = solver::lock_user_registry();   // held from the read to the rename
//   UserRegistry user = solver::_load_user_registry();
//   if (user.unreadable) refuse(*user.unreadable);   // never replace a file we could not read
//   user.solvers.as_mapping().set(alias, record);
//   solver::_save_user_registry(user.solvers);
//   solver::_registry_reload();
//
// Files: "solvers-defaults.yaml" in the installation's data directory (built-in solvers and the
// domains, never written), "solvers-registry.yaml" (the user's solvers) and
// "registry-mirror.yaml" (alias -> another copy of its image) in the platform home. The merged
// registry holds the built-ins in file order, then the user entries that do not shadow a
// built-in (nor repeat an earlier user entry's alias), with mirror redirections applied in
// place (the redirected entry gains `mirrored_from`). It is cached and rebuilt only when the
// user registry or the mirror file changes; a hit costs two stat() calls and reads nothing.
//
// Choices made here:
// - The paths are worked out at each use from the platform seams, so a host or a test that
//   points the platform home elsewhere is obeyed at once; the cache key includes them.
// - The cache key of each watched file is its modification time together with its device,
//   inode and size, so an atomic replacement within the file system's timestamp granularity is
//   still seen.
// - Aliases are text: a registry key that YAML typed otherwise (a number, a boolean) is taken
//   in its text form in the merged registry. An entry that is not a mapping is left out of the
//   merged registry with a warning.
// - A user registry that exists but cannot be read as one (YAML that does not parse, or a
//   document that is neither empty nor a mapping) gives an empty user part, and the loader says
//   so in `UserRegistry::unreadable`, so that a writer refuses instead of overwriting what the
//   user registered.
// - A shipped `solvers` or `domains` value that is not a mapping counts as empty.
// - Writers of the user registry hold lock_user_registry() from their read to the rename, so
//   two of them, in threads or in processes, never lose each other's change or meet in the
//   one temporary file. Readers take no lock: the rename gives them whole files.
// - A save never writes a text the loader would refuse (too large, too deep, anything else):
//   the text is loaded back first, since a registry that does not load hides every user solver
//   and blocks their removal.
// - The files are read as UTF-8: one that is not valid UTF-8 raises ValueError, like any
//   other failure to read it (only a missing file, invalid YAML and a document of the wrong
//   kind are answered with an empty part).
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "velmor/support/path_lock.hpp"
#include "velmor/support/value.hpp"

namespace velmor::solver {

// A record shared with one of the module's caches: read it, never change it.
using RecordPtr = std::shared_ptr<const Value>;

// The three file paths, from the platform seams at the time of the call.
std::filesystem::path registry_file();  // <home>/solvers-registry.yaml
std::filesystem::path mirror_file();    // <home>/registry-mirror.yaml
std::filesystem::path defaults_file();  // <data directory>/solvers-defaults.yaml

// The shipped document when it is a mapping, else {solvers: {}, domains: {}} (a missing file
// or invalid YAML also logs a warning).
Value _load_defaults();

struct UserRegistry {
  Value solvers = Mapping{};  // alias -> entry, exactly as the file holds them
  // Why the file, though present, could not be read as a registry; a writer must refuse.
  std::optional<std::string> unreadable;
};

// The user file's `solvers`. TypeError when `solvers` is neither a mapping nor null.
UserRegistry _load_user_registry();

// The key of the user entry that answers to `alias`: the first of `solvers` (a user registry's
// `solvers` mapping) whose text form is `alias`, as the merged registry shows it (a hand-written
// `yes:` answers to "True"); nullptr when none does. Writers change entries through it.
const Value* _user_registry_key(const Value& solvers, const std::string& alias);

// Alias (text) -> image reference (text, exactly as written), in the file's order.
Value _load_mirror();

// This process's other writers and other processes wait while it is held: the registry file's
// exclusive files::PathLock (support/path_lock.hpp), whose lock file is
// ".solvers-registry.yaml.lock" beside it. The home directory is created when missing.
files::PathLock lock_user_registry();

// Writes {solvers: solvers} with every mapping's keys sorted to "solvers-registry.tmp", fsyncs
// it and renames it over the registry file, creating the home directory when missing. A text
// the loader would refuse is not written: ValueError saying why. Errors reach the caller; the
// registry file then keeps its previous content.
void _save_user_registry(const Value& solvers);

// The merged registry: alias -> thin entry. The returned mapping is the cache itself.
RecordPtr _registry();

// The shipped `domains` (domain -> DomainMeta), read anew on every call.
Value _domain_meta();

// Drops the merged-registry cache; the next _registry() builds anew.
void _registry_reload();

// How many stat() calls and file reads the registry files have cost this process so far (the
// merge cache promises two stat() calls and no read on a hit).
struct RegistryFileAccess {
  uint64_t status_queries = 0;
  uint64_t reads = 0;
};
RegistryFileAccess registry_file_access();

}  // namespace velmor::solver
