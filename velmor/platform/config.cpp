/*
 * Reads one top-level setting, through the installed Services hook when set, else from config.yaml
 * under velmor_home().
 */
#include "velmor/platform/config.hpp"

#include "velmor/platform/paths.hpp"
#include "velmor/platform/services.hpp"
#include "velmor/support/files.hpp"
#include "velmor/support/yaml.hpp"

namespace velmor::platform {

namespace {

Value default_get_config_value(const std::string& key, const Value& default_value) {
  // Read and parsed again at each call, so an edit shows at the next lookup; a missing file gives
  // the default without parsing.
  std::optional<std::string> text = files::read_if_exists(velmor_home() / "config.yaml");
  if (!text) return default_value;
  const Value document = yaml::load(*text);
  const Value* found = document.find(key);
  return found ? *found : default_value;
}

}  // namespace

Value get_config_value(const std::string& key, const Value& default_value) {
  auto s = services();
  return s->get_config_value ? s->get_config_value(key, default_value)
                             : default_get_config_value(key, default_value);
}

}  // namespace velmor::platform
