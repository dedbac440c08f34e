/*
 * Registers, removes and lists the user's external solvers. register_external_solver reads the
 * image's manifest and settles and checks an alias. It refuses any alias or image that collides
 * with a built-in solver, and attaches a certificate when signing succeeds. Then, under the user
 * registry lock, it loads, sets and saves the entry before forget reloads the registry and
 * invalidates caches. unregister_external_solver follows the same lock, load, save, forget order.
 * list_external_solvers reads the file without the lock.
 */
#include "velmor/core/solver/registration.hpp"

#include <array>
#include <exception>
#include <string_view>
#include <utility>

#include "velmor/core/solver/contract.hpp"
#include "velmor/core/solver/enrich.hpp"
#include "velmor/core/solver/record_text.hpp"
#include "velmor/core/solver/registry_files.hpp"
#include "velmor/core/solver_certs.hpp"
#include "velmor/support/log.hpp"
#include "velmor/support/pytext.hpp"
#include "velmor/support/text.hpp"

namespace velmor::solver {
namespace {

// Host prefixes stripped by _image_identity, so "docker.io/team/sim:1" and "team/sim:2" both give
// "team/sim". Only the first matching prefix is removed.
constexpr std::array<std::string_view, 4> kKnownRegistryHosts = {"ghcr.io/", "docker.io/", "registry-1.docker.io/",
                                                                 "index.docker.io/"};

Value configuration_error(std::string message) {
  return Mapping{{"status", "error"}, {"class", "configuration"}, {"message", std::move(message)}};
}

Value status(const char* word, std::string message) {
  return Mapping{{"status", word}, {"message", std::move(message)}};
}

// Every occurrence of `what` removed, left to right, in one pass.
std::string remove_all(std::string_view text, std::string_view what) {
  std::string out;
  size_t from = 0;
  for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, from)) {
    out.append(text.substr(from, at - from));
    from = at + what.size();
  }
  out.append(text.substr(from));
  return out;
}

// Decoding must leave the bytes unchanged, which rejects invalid UTF-8. After that, every code
// point must be a letter, a decimal digit or one of ". _ - @ :". "cfd-2" passes, while "-cfd" and
// "my solver" fail.
bool valid_alias(const std::string& alias) {
  if (alias.empty() || alias.front() == '-' || alias.front() == '.') return false;
  if (text::decode_utf8(alias) != alias) return false;
  for (char32_t c : text::to_utf32(alias)) {
    const bool punctuation = c == '.' || c == '_' || c == '-' || c == '@' || c == ':';
    if (!punctuation && !text::is_letter(c) && !text::is_decimal_digit(c)) return false;
  }
  return true;
}

// The built-in solvers of the shipped defaults: alias (text form) -> entry, in file order.
std::vector<std::pair<std::string, Value>> builtin_solvers() {
  Value defaults = _load_defaults();
  std::vector<std::pair<std::string, Value>> out;
  const Value& solvers = defaults.get("solvers");
  if (!solvers.is_mapping()) return out;
  for (const auto& [alias, entry] : solvers.as_mapping()) out.emplace_back(text_form(alias), entry);
  return out;
}

bool is_builtin(const std::vector<std::pair<std::string, Value>>& builtins, const std::string& alias) {
  for (const auto& [name, entry] : builtins) {
    if (name == alias) return true;
  }
  return false;
}

// The certificate of the registration, or nullopt when the image has no repository digest or
// signing fails (either way the solver is stored without one).
std::optional<Value> sign(const std::string& alias, const std::string& image, const Value& record) {
  std::optional<std::string> digest = _get_image_digest(image);
  if (!digest) return std::nullopt;
  try {
    const Value* scope = record.find("scope");
    return solver_certs::sign_solver_cert(alias, image, *digest, scope ? *scope : Value()).to_value();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// After a registration or a removal of `alias`.
void forget(const std::string& alias) {
  _registry_reload();
  invalidate_solver_cache(alias);  // the alias's enriched record and the KPI-to-domains map
}

}  // namespace

// Drops any digest after '@' and one known host prefix, then the tag of the last component only.
// "docker.io/team/sim:2.0@sha256:x" gives "team/sim". In "localhost:5000/sim" the colon in the
// head is kept, so that gives "localhost:5000/sim".
std::string _image_identity(const std::string& ref) {
  std::string_view rest(ref);
  rest = rest.substr(0, rest.find('@'));
  for (std::string_view host : kKnownRegistryHosts) {
    if (rest.starts_with(host)) {
      rest.remove_prefix(host.size());
      break;
    }
  }
  const size_t slash = rest.rfind('/');
  std::string_view head = slash == std::string_view::npos ? std::string_view() : rest.substr(0, slash);
  std::string_view last = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
  last = last.substr(0, last.find(':'));
  return head.empty() ? std::string(last) : std::string(head) + "/" + std::string(last);
}

// Takes the last path component without its tag, then strips "velmor-solver-" before "solver-".
// "ghcr.io/team/velmor-solver-cfd:1.0" gives "cfd". The reverse order would leave "velmor-cfd".
std::string _alias_from_image(const std::string& image) {
  std::string_view last(image);
  if (size_t slash = last.rfind('/'); slash != std::string_view::npos) last.remove_prefix(slash + 1);
  last = last.substr(0, last.find(':'));
  return remove_all(remove_all(last, "velmor-solver-"), "solver-");
}

Value register_external_solver(const std::string& image, const std::optional<std::string>& alias) {
  std::optional<Value> record = extract_solver_manifest(image);
  if (!record || !record->truthy()) {
    return configuration_error("No valid solver.yaml found in " + image + ". See " + std::string(kContractDocsUrl) +
                               " for the spec.");
  }
  // An error mapping from the manifest reader is passed back unchanged.
  if (record->get("status") == Value("error")) return std::move(*record);

  // An empty alias counts as none given, so the image name supplies it.
  const std::string name = alias && !alias->empty() ? *alias : _alias_from_image(image);
  if (!valid_alias(name)) {
    return configuration_error("Cannot register " + pytext::quote(name) +
                               " — an alias holds only letters, digits, '.', '_', '-', '@' and ':', and does not "
                               "start with '-' or '.'.");
  }
  // The alias is set before signing and saving, so the stored record and the returned one both
  // carry it.
  record->as_mapping().set("alias", name);

  const auto builtins = builtin_solvers();
  if (is_builtin(builtins, name)) {
    return configuration_error("Cannot register '" + name + "' — a built-in solver already uses this name.");
  }
  // This catches a built-in image under another tag or host prefix. An empty identity, or a
  // built-in whose image is not text, never matches.
  if (const std::string identity = _image_identity(image); !identity.empty()) {
    for (const auto& [builtin, entry] : builtins) {
      const Value& builtin_image = entry.get("image");
      if (_image_identity(builtin_image.is_string() ? builtin_image.as_string() : "") != identity) continue;
      return configuration_error("Cannot register '" + name + "' — its image is the built-in solver '" + builtin +
                                 "' (same image, different tag). Use '" + builtin + "'.");
    }
  }

  if (std::optional<Value> cert = sign(name, image, *record)) record->as_mapping().set("cert", std::move(*cert));

  const files::PathLock lock = lock_user_registry();
  UserRegistry user = _load_user_registry();
  if (user.unreadable) {
    return configuration_error("Cannot register '" + name + "' — " + *user.unreadable +
                               "; fix or remove that file first.");
  }
  // Reusing the stored key makes re-registration replace the entry instead of adding a second key
  // for the same alias.
  const Value* existing = _user_registry_key(user.solvers, name);
  user.solvers.as_mapping().set(existing ? *existing : Value(name), *record);
  try {
    _save_user_registry(user.solvers);
  } catch (const ValueError& e) {
    return configuration_error("Cannot register '" + name + "' — " + e.what() + ".");
  }
  forget(name);
  log::solver.info(fmt("Registered external solver '%s' from %s", name, image));
  return Mapping{{"status", "ok"}, {"solver", std::move(*record)}};
}

Value unregister_external_solver(const std::string& alias) {
  // Built-ins are refused before the lock is taken or the file is read.
  if (is_builtin(builtin_solvers(), alias)) {
    return status("error", "'" + alias + "' is a built-in solver and cannot be removed.");
  }
  const files::PathLock lock = lock_user_registry();
  UserRegistry user = _load_user_registry();
  if (user.unreadable) {
    return status("error", "Cannot remove '" + alias + "' — " + *user.unreadable + "; fix or remove that file first.");
  }
  const Value* key = _user_registry_key(user.solvers, alias);
  if (key == nullptr) return status("error", "No registered solver named '" + alias + "'.");
  // The key is copied before erase, because `key` points into the mapping being modified.
  user.solvers.as_mapping().erase(Value(*key));
  _save_user_registry(user.solvers);
  forget(alias);
  log::solver.info(fmt("Unregistered external solver '%s'", alias));
  return status("ok", "Unregistered solver '" + alias + "'.");
}

// Entries that are not mappings are skipped. Each listed copy gets `alias` set to the key's text
// form, replacing any `alias` field the entry holds.
std::vector<Value> list_external_solvers() {
  UserRegistry user = _load_user_registry();
  std::vector<Value> out;
  for (const auto& [alias, entry] : user.solvers.as_mapping()) {
    if (!entry.is_mapping()) continue;
    Value listed = entry;
    listed.as_mapping().set("alias", text_form(alias));
    out.push_back(std::move(listed));
  }
  return out;
}

}  // namespace velmor::solver
