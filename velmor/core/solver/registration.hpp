#pragma once
// Registration of the user's own solver images, their removal and their listing.
//
//   Value r = solver::register_external_solver("ghcr.io/acme/velmor-solver-cfd:2");  // alias "cfd"
//   if (r.get("status") == "ok") show(r.get("solver"));   // the stored record, with alias and cert
//   else show(r.get("message"));                           // {status: error, class: configuration}
//   solver::unregister_external_solver("cfd");            // {status, message}
//   for (const Value& s : solver::list_external_solvers()) ...
//
// Registration reads the image's contract (Docker), refuses an alias or an image that belongs to
// a built-in solver (the image compared by its identity: repository path without a well-known
// registry host, tag or digest), signs a certificate when the image has a repository digest,
// and stores the contract's record with `alias` (and `cert`) in the user registry. Registration
// and removal then drop the merged registry, the alias's enriched record and the KPI-to-domains
// map. Signing errors are swallowed: the solver is stored without a certificate.
//
// Choices made here:
// - The well-known registry hosts are "ghcr.io/", "docker.io/", "registry-1.docker.io/" and
//   "index.docker.io/".
// - The alias (given, or derived from the image when empty) may hold only letters and decimal
//   digits of any script, ".", "_", "-", "@" and ":", and may not be empty or start with "-" or
//   "."; any other alias is refused with a configuration error that names it.
// - A user registry file that exists but cannot be read as one (registry_files.hpp says which)
//   is never rewritten: registration and removal answer an error naming the file and leave it
//   byte for byte as it was (tier promotion too: public_directory.hpp).
// - Listing leaves out user entries that are not mappings.
// - Registration, removal and tier promotion find a user entry by the text form of its key,
//   the alias the merged registry shows (a hand-written `yes:` is "True", `12:` is "12"), so
//   every listed alias can be removed; registration replaces such an entry in place.
#include <optional>
#include <string>
#include <vector>

#include "velmor/support/value.hpp"

namespace velmor::solver {

// RegistrationResult: {status: "ok", solver: <stored record>} or a SolverErrorRecord
// {status: "error", class: "configuration", message}.
Value register_external_solver(const std::string& image, const std::optional<std::string>& alias = std::nullopt);

// RemovalResult: {status: "ok" | "error", message}.
Value unregister_external_solver(const std::string& alias);

// A copy of each user registry entry with `alias` set to its key, in the file's order.
std::vector<Value> list_external_solvers();

// The image's repository path without a well-known registry host, its tag and its digest.
std::string _image_identity(const std::string& ref);

// The alias an image registers under when none is given: the last path component without its
// tag, with every "velmor-solver-" and then every "solver-" removed.
std::string _alias_from_image(const std::string& image);

}  // namespace velmor::solver
