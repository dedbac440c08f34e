#include "velmor/core/releases/release_file.hpp"

#include "velmor/core/product_twin/layout.hpp"
#include "velmor/support/text.hpp"

namespace velmor::releases {
namespace fs = std::filesystem;

namespace {

bool kept(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
}

}  // namespace

std::string sanitise_version(std::string_view version) {
  // Every byte of a character beyond ASCII is >= 0x80, so runs of refused bytes are exactly
  // runs of refused characters.
  const std::string stripped = text::strip(text::decode_utf8(version));
  std::string out;
  out.reserve(stripped.size());
  bool in_run = false;
  for (unsigned char c : stripped) {
    if (kept(c)) {
      out.push_back(static_cast<char>(c));
      in_run = false;
    } else if (!in_run) {
      out.push_back('_');
      in_run = true;
    }
  }
  return out;
}

fs::path resolved_root(const fs::path& usda_path) {
  fs::path root = fs::weakly_canonical(fs::absolute(usda_path));
  // weakly_canonical stops at a link whose target is gone; the root is where the link leads,
  // so that the failure names that file and the releases lie beside it.
  std::error_code ec;
  for (int hops = 0; hops < 40 && fs::is_symlink(fs::symlink_status(root, ec)); ++hops) {
    const fs::path target = fs::read_symlink(root, ec);
    if (ec) break;
    root = fs::weakly_canonical(root.parent_path() / target);
  }
  return root;
}

fs::path releases_dir(const fs::path& resolved_root_file) {
  return resolved_root_file.parent_path() / product_twin::kReleasesFolder;
}

fs::path release_path(const fs::path& usda_path, std::string_view version) {
  return releases_dir(resolved_root(usda_path)) / (sanitise_version(version) + ".usda");
}

}  // namespace velmor::releases
