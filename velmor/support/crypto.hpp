#pragma once
// Hashes, signatures, secrets and Base64, on OpenSSL's libcrypto.
//
//   crypto::sha256_hex(case_json)                   // 64 lowercase hex digits
//   crypto::hmac_sha256_hex(key, payload)           // 64 lowercase hex digits
//   std::string key = crypto::random_bytes(32);     // from the operating system's secure source
//   crypto::constant_time_equal(expected, given)    // for signatures
//   crypto::base64_encode(file_bytes)               // RFC 4648, padded, one line
//   crypto::base64_decode(text)                     // std::nullopt unless strictly valid
//
// Bytes travel in std::string. base64_decode accepts only the canonical form that
// base64_encode writes: the standard alphabet, a length that is a multiple of four and at
// most two '=' at the end; white space, line breaks and the URL-safe alphabet are refused.
// constant_time_equal takes time that depends only on the length of its inputs, as
// signature checks need; texts of different length are unequal at once.
// libcrypto (libcrypto.so.3) is loaded by the first call that needs it, so that a process that
// never hashes, signs or draws a secret never loads it; where it cannot be loaded, those calls
// raise velmor::RuntimeError saying so (Base64 never needs it). That first outcome holds for the
// process: a failed load is not tried again.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velmor::crypto {

std::string sha256_hex(std::string_view data);
std::string hmac_sha256_hex(std::string_view key, std::string_view data);

// Raises velmor::RuntimeError when the secure random source fails.
std::string random_bytes(std::size_t count);

bool constant_time_equal(std::string_view a, std::string_view b);

std::string base64_encode(std::string_view bytes);
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace velmor::crypto
