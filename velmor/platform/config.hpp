#pragma once
// The user's settings: "config.yaml" in the platform home directory.
//
//   Value policy = platform::get_config_value("target_refresh", "");
//
// Default (replaceable through platform::Services): the file is read at each call. The value
// under `key` at the top level of the document comes back as it is written (text, number,
// boolean, null, list or mapping; a key present with no value gives null). `default_value`
// comes back when the file does not exist, its document is not a mapping (an empty file
// included) or the key is absent. Errors pass to the caller: yaml::ParseError for a malformed
// file, velmor::Error when the file cannot be read.
#include <string>

#include "velmor/support/value.hpp"

namespace velmor::platform {

Value get_config_value(const std::string& key, const Value& default_value);

}  // namespace velmor::platform
