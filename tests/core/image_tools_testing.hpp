#pragma once
// Small helpers shared by the image_tools tests.
#include <string>

#include "velmor/core/image_tools.hpp"

namespace velmor::image_tools::test_support {

// An architecture that is not this host's.
inline std::string foreign_arch() { return host_machine_arch() == "amd64" ? "arm64" : "amd64"; }

// "docker manifest inspect" JSON for a manifest list of Linux builds.
inline std::string manifest_list(std::initializer_list<std::string> archs) {
  std::string entries;
  for (const auto& a : archs)
    entries += std::string(entries.empty() ? "" : ",") + R"({"platform":{"os":"linux","architecture":")" + a + R"("}})";
  return R"({"manifests":[)" + entries + "]}";
}

}  // namespace velmor::image_tools::test_support
