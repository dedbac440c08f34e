#pragma once
// Solver registration certificates: the registry signs what it registered with a key this
// installation made for itself, and a run asks where its solver came from in one word.
//
//   SolverCert cert = solver_certs::sign_solver_cert("cfd", "velmor/cfd:1.2", digest, scope);
//   record.as_mapping().set("cert", cert.to_value());
//   std::string word = solver_certs::verify_solver_cert(record);
//   // "builtin", "verified", "unverified" or "missing"
//
// The key is ".signing-secret" in the platform home: raw bytes, 32 random ones when made, mode
// 0600 from its first byte. An existing key is used whatever its length and is never replaced.
// It is read afresh for every signing and every check. A certificate tells an entry the
// registry wrote on this installation from one written or edited by hand; it is no protection
// against whoever can read the key file.
//
// Choices made here:
// - The key file is found under the platform home at each call (not fixed once per process),
//   so a host or test that moves the home moves the key with it.
// - A check compares the signed alias and the signed image with the record's: a record whose
//   image was changed by hand (or redirected by a mirror) no longer reads "verified".
// - A new key goes to a uniquely named sibling created 0600, is fsynced and is linked into
//   place only when no key is there yet. Of two processes making the key at once, the one that
//   loses reads and uses the winner's key, so both sign alike and no certificate made before
//   is ever invalidated by a replacement.
#include <filesystem>
#include <string>
#include <string_view>

#include "velmor/support/value.hpp"

namespace velmor::solver_certs {

inline constexpr size_t kSigningSecretLength = 32;
inline constexpr std::string_view kScheme = "hmac-sha256";

struct SolverCert {
  std::string payload;    // sorted compact JSON of alias, image, image_digest, registered_at, scope
  std::string signature;  // lowercase hex HMAC-SHA256 of the payload under the local key
  std::string scheme = std::string(kScheme);

  // {payload, signature, scheme} in that order, as the registry stores it under "cert".
  Value to_value() const;
};

// The key file: ".signing-secret" in the platform home.
std::filesystem::path signing_secret_path();

// The key's bytes, making the key (and the home folder) when there is none. Raises
// velmor::Error when the key cannot be read or made.
std::string load_or_create_secret();

// Signs the registration of `image` (with `image_digest`) under `alias`, now. `scope` is a
// mapping or null (an empty mapping is stored then); TypeError for any other kind. Raises what
// load_or_create_secret raises.
SolverCert sign_solver_cert(std::string_view alias, std::string_view image,
                            std::string_view image_digest, const Value& scope = nullptr);

// The certificate word of a registry record (its "tier", "cert", "alias" and "image"). Never raises;
// may create the key when a well-formed certificate has to be checked.
std::string verify_solver_cert(const Value& record);

}  // namespace velmor::solver_certs
