/*
 * Signs and checks registry certificates with an HMAC-SHA256 key kept under the platform home.
 * load_or_create_secret supplies the key to both sign_solver_cert and verify_solver_cert. Signing
 * serializes the registration as key-sorted JSON and signs that exact text. Checking recomputes
 * the HMAC over the stored payload text, then compares its alias and image with the record's, and
 * reports the outcome as a word instead of raising.
 */
#include "velmor/core/solver_certs.hpp"

#include <chrono>

#include "velmor/platform/paths.hpp"
#include "velmor/support/crypto.hpp"
#include "velmor/support/errors.hpp"
#include "velmor/support/files.hpp"
#include "velmor/support/pyjson.hpp"

namespace velmor::solver_certs {
namespace fs = std::filesystem;

namespace {

// The member's text, or "" when it is missing or not a string, so a non-string scheme never equals
// kScheme.
std::string text_member(const Value& cert, const char* key) {
  const Value* v = cert.find(key);
  return v != nullptr && v->is_string() ? v->as_string() : std::string();
}

}  // namespace

Value SolverCert::to_value() const {
  return Mapping{{"payload", payload}, {"signature", signature}, {"scheme", scheme}};
}

fs::path signing_secret_path() { return platform::velmor_home() / ".signing-secret"; }

std::string load_or_create_secret() {
  const fs::path path = signing_secret_path();
  std::error_code ec;
  // An existing key file is returned as it is, whatever its length.
  if (fs::is_regular_file(path, ec)) return files::read(path);
  std::string key = crypto::random_bytes(kSigningSecretLength);
  if (fs::create_directories(path.parent_path(), ec); ec)
    throw Error("cannot create '" + path.parent_path().string() + "': " + ec.message());
  try {
    // The exclusive create loses if another process made the file after the check above; reading
    // that file's key then makes both processes sign alike.
    files::create_exclusive(path, key, 0600);
  } catch (const files::FileExistsError&) {
    return files::read(path);  // another process made it first: sign with its key
  }
  return key;
}

SolverCert sign_solver_cert(std::string_view alias, std::string_view image,
                            std::string_view image_digest, const Value& scope) {
  if (!scope.is_null() && !scope.is_mapping())
    throw TypeError("scope must be a mapping or None");
  auto now = std::chrono::system_clock::now().time_since_epoch();
  Value payload = Mapping{
      {"alias", alias},
      {"image", image},
      {"image_digest", image_digest},
      {"registered_at", std::chrono::duration_cast<std::chrono::seconds>(now).count()},
      {"scope", scope.is_mapping() ? scope : Value(Mapping{})},
  };
  SolverCert cert;
  // sort_keys makes the text deterministic, and the signature covers this exact string, so a check
  // must hash the stored payload rather than re-serialize it.
  cert.payload = pyjson::dumps(payload, {.sort_keys = true});
  cert.signature = crypto::hmac_sha256_hex(load_or_create_secret(), cert.payload);
  return cert;
}

std::string verify_solver_cert(const Value& record) {
  if (record.get("tier") == Value("builtin")) return "builtin";
  const Value& cert = record.get("cert");
  if (!cert.is_mapping() || cert.as_mapping().empty()) return "missing";
  const Value& payload = cert.get("payload");
  if (text_member(cert, "scheme") != kScheme || !payload.truthy() ||
      !cert.get("signature").truthy())
    return "unverified";
  std::string expected;
  try {
    std::string key = load_or_create_secret();
    // Checked inside the try, so a non-string payload and a key that cannot be read or made both
    // yield "unverified" rather than an exception.
    if (!payload.is_string()) return "unverified";
    expected = crypto::hmac_sha256_hex(key, payload.as_string());
  } catch (const std::exception&) {
    return "unverified";
  }
  const Value& signature = cert.get("signature");
  // A non-string signature, or one that differs from the recomputed hex, is "unverified"; the
  // comparison goes through constant_time_equal.
  if (!signature.is_string() || !crypto::constant_time_equal(expected, signature.as_string()))
    return "unverified";
  Value decoded;
  try {
    decoded = Value::parse_json(payload.as_string());
  } catch (const Error&) {
    return "unverified";
  }
  if (!decoded.is_mapping()) return "unverified";
  // Only alias and image are compared; a key absent from both the payload and the record compares
  // as two null Values and passes.
  for (const char* key : {"alias", "image"}) {
    const Value* signed_value = decoded.find(key);
    const Value* record_value = record.find(key);
    if ((signed_value ? *signed_value : Value()) != (record_value ? *record_value : Value()))
      return "unverified";
  }
  return "verified";
}

}  // namespace velmor::solver_certs
