/*
 * Fetches the public solver directory and applies it. _fetch_public_registry resolves the address,
 * checks it and every redirect against the transport rule, downloads the body, requires UTF-8 and
 * parses the YAML. It answers with the `solvers` mapping or a refusal message. list_public_solvers
 * wraps that answer in a status mapping. update_solver_tiers holds the user registry lock while it
 * loads, promotes and saves, then reloads the merged registry. Failures come back as status
 * mappings rather than exceptions.
 */
#include "velmor/core/solver/public_directory.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <string_view>

#include "velmor/core/solver/record_text.hpp"
#include "velmor/core/solver/registry_files.hpp"
#include "velmor/platform/config.hpp"
#include "velmor/platform/net.hpp"
#include "velmor/support/http.hpp"
#include "velmor/support/log.hpp"
#include "velmor/support/loopback.hpp"
#include "velmor/support/pytext.hpp"
#include "velmor/support/text.hpp"
#include "velmor/support/yaml.hpp"

namespace velmor::solver {
namespace {

// Seconds, passed to platform::urlopen for the fetch.
constexpr double kFetchTimeoutSeconds = 10;

std::string configured_url() {
  // This throws inside _fetch_public_registry's try block, so a non-text setting surfaces as
  // "Could not reach solver registry: ...".
  Value url = platform::get_config_value(std::string(kPublicRegistryUrlSetting), Value(kPublicRegistryUrl));
  if (!url.is_string()) {
    throw ValueError("the setting " + std::string(kPublicRegistryUrlSetting) + " must be an address, got " +
                     pytext::repr(url));
  }
  return url.as_string();
}

// Length bounds are inclusive: with (1, 5), "8080" passes, while "" and "123456" fail.
bool digits(std::string_view s, size_t min, size_t max) {
  return s.size() >= min && s.size() <= max && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "http://", a loopback host (localhost, 127.0.0.0/8, [::1]), an optional port of up to five
// digits, then nothing or a path, query or fragment.
bool loopback_http(std::string_view url) {
  const std::string lower = text::ascii_lower(url);
  std::string_view rest = lower;
  if (!rest.starts_with("http://")) return false;
  rest.remove_prefix(7);
  // The authority ends at the first '/', '?' or '#'. When none is present, npos makes substr take
  // the rest.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  std::string_view host = authority;
  std::optional<std::string_view> port;
  const size_t colon = authority.starts_with("[") ? authority.find("]:") : authority.find(':');
  if (colon != std::string_view::npos) {
    const size_t host_end = authority.starts_with("[") ? colon + 1 : colon;
    host = authority.substr(0, host_end);
    port = authority.substr(host_end + 1);
  }
  // A trailing colon such as "localhost:" leaves an empty port, which fails the one-digit minimum.
  if (port && !digits(*port, 1, 5)) return false;
  return loopback::is_loopback(host);
}

bool https(std::string_view url) { return text::ascii_lower(url).starts_with("https://"); }

constexpr std::string_view kTransportRule =
    "the solver directory is fetched over https, or over http from a loopback address only";

// The directory is what decides which solvers count as validated: it comes over https, or
// over http from this machine (a local mirror, tests).
void require_trusted_address(const std::string& url) {
  if (https(url) || loopback_http(url)) return;
  throw ValueError("refusing " + pytext::quote(http::without_password(url)) + ": " + std::string(kTransportRule));
}

// A redirect keeps to the same rule, and never leaves https for http of any host.
std::optional<std::string> refused_redirect(const std::string& from, const std::string& to) {
  if (https(to) || (loopback_http(to) && !https(from))) return std::nullopt;
  return std::string(kTransportRule);
}

Value error_status(const std::string& message) { return Mapping{{"status", "error"}, {"message", message}}; }

// Exact value equality: only the text "validated" counts.
bool validated(const Value& tier) { return tier == Value("validated"); }

// A directory entry's tier: "community" when it states none.
Value directory_tier(const Value& entry) {
  const Value* tier = entry.find("tier");
  return tier ? *tier : Value("community");
}

// One entry gives "entry", and any other count gives "entries".
std::string checked_message(size_t entries) {
  return "Checked " + std::to_string(entries) + " public entr" + (entries == 1 ? "y" : "ies") +
         " — all solver tiers up to date";
}

}  // namespace

// Every step up to parsing sits in one try block, so config, transport, network, UTF-8 and YAML
// errors all become a refusal carrying e.what(). The UTF-8 check treats any change made by
// decoding as invalid input.
Answer _fetch_public_registry(const std::optional<std::string>& registry_url) {
  Value document;
  try {
    const std::string url = registry_url ? *registry_url : configured_url();
    require_trusted_address(url);
    const std::string body = platform::urlopen(url, kFetchTimeoutSeconds, refused_redirect);
    if (text::decode_utf8(body) != body) throw ValueError("'utf-8' codec can't decode the directory: invalid UTF-8");
    document = yaml::load(body);
  } catch (const std::exception& e) {
    log::solver.debug(fmt("Failed to fetch public registry: %s", e.what()));
    return Answer::refuse(std::string("Could not reach solver registry: ") + e.what());
  }
  // Shape checks come after parsing: a document that is not a mapping is refused, a missing
  // `solvers` is accepted as an empty mapping, and a `solvers` that is not a mapping is refused.
  if (!document.is_mapping()) return Answer::refuse("Invalid registry format");
  const Value* solvers = document.find("solvers");
  if (solvers == nullptr) return Answer::accept(Mapping{});
  if (!solvers->is_mapping()) return Answer::refuse("Invalid registry format");
  return Answer::accept(*solvers);
}

Value list_public_solvers(const std::optional<std::string>& registry_url) {
  Answer fetched = _fetch_public_registry(registry_url);
  if (!fetched.ok()) return error_status(*fetched.message);
  return Mapping{{"status", "ok"}, {"solvers", std::move(*fetched.value)}};
}

Value update_solver_tiers(const std::optional<std::string>& registry_url) {
  Answer fetched = _fetch_public_registry(registry_url);
  if (!fetched.ok()) return error_status(*fetched.message);
  const Mapping& directory = fetched.value->as_mapping();
  // An empty directory returns before the lock is taken or the user registry is read.
  if (directory.empty()) {
    return Mapping{{"status", "ok"},
                   {"message", "Public registry is empty — nothing to sync yet (coming soon)"},
                   {"updated", List{}}};
  }

  // The lock is held until return, across load, promotion, save and reload. An unreadable file
  // ends the call before anything is written.
  const files::PathLock lock = lock_user_registry();
  UserRegistry user = _load_user_registry();
  if (user.unreadable) {
    return error_status("Cannot update solver tiers — " + *user.unreadable + "; fix or remove that file first.");
  }
  List updated;
  // Each validated entry is looked up through _user_registry_key, and the key it returns is then
  // used to modify the user's entry in place.
  for (const auto& [key, entry] : directory) {
    if (!validated(directory_tier(entry))) continue;
    const std::string alias = text_form(key);
    const Value* mine_key = _user_registry_key(user.solvers, alias);
    Value* mine = mine_key ? user.solvers.as_mapping().find(*mine_key) : nullptr;
    // This skips solvers the user does not have, entries that are not mappings, and ones already
    // validated, so a tier is never lowered or rewritten.
    if (mine == nullptr || !mine->is_mapping() || validated(mine->get("tier"))) continue;
    mine->as_mapping().set("tier", "validated");
    updated.push_back(alias);
    log::solver.info(fmt("Updated tier for '%s': community → validated", alias));
  }
  // When nothing changed, the file is not written and the registry is not reloaded.
  if (updated.empty()) return Mapping{{"status", "ok"}, {"message", checked_message(directory.size())}, {"updated", List{}}};

  // The save comes before _registry_reload, so the reload reads the promoted tiers.
  _save_user_registry(user.solvers);
  _registry_reload();
  const std::string message = "Updated " + std::to_string(updated.size()) + " solver(s)";
  return Mapping{{"status", "ok"}, {"message", message}, {"updated", std::move(updated)}};
}

}  // namespace velmor::solver
