// Registry manifests, the architectures a registry ships, the layer plan and the pull decision.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>

#include "velmor/core/image_tools.hpp"
#include "velmor/core/image_tools/docker_client.hpp"
#include "velmor/core/image_tools/internal.hpp"
#include "velmor/support/text.hpp"

namespace velmor::image_tools {

using nlohmann::json;

namespace detail {

namespace {

constexpr std::string_view kEmptyConfig = "{}";

std::mutex anon_mutex;
std::optional<std::string> anon_dir;  // guarded by anon_mutex

// Still the directory we made: ours, private, a real directory holding our empty config.
bool still_ours(const std::string& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 07777) != 0700)
    return false;
  std::string config = dir + "/config.json";
  int fd = ::open(config.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[8];
  ssize_t n = ::read(fd, buf, sizeof buf);
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && n >= 0 &&
            std::string_view(buf, static_cast<size_t>(n)) == kEmptyConfig;
  ::close(fd);
  return ok;
}

std::optional<std::string> make_anonymous_config() {
  std::error_code ec;
  auto tmp = std::filesystem::temp_directory_path(ec);
  if (ec) return std::nullopt;
  std::string pattern = (tmp / "velmor-anon-docker-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return std::nullopt;  // mkdtemp makes it 0700
  std::string config = pattern + "/config.json";
  int fd = ::open(config.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::nullopt;
  bool written = ::write(fd, kEmptyConfig.data(), kEmptyConfig.size()) == static_cast<ssize_t>(kEmptyConfig.size());
  if (::close(fd) != 0 || !written) return std::nullopt;
  return pattern;
}

}  // namespace

std::optional<std::string> anonymous_docker_config() {
  std::lock_guard lock(anon_mutex);
  if (anon_dir && still_ours(*anon_dir)) return anon_dir;
  anon_dir = make_anonymous_config();
  return anon_dir;
}

process::Environment anonymous_environment(const std::string& config_dir) {
  process::Environment env = process::current_environment();
  env["DOCKER_CONFIG"] = config_dir;
  return env;
}

}  // namespace detail

namespace {

CompletedProcess completed(const docker_client::Run& r) { return {r.argv, r.returncode, r.out, r.err}; }

// Present and not null, false, zero, "", [] or {}.
bool filled(const json* v) {
  if (!v || v->is_null()) return false;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_number()) return v->get<double>() != 0.0;
  if (v->is_string()) return !v->get_ref<const std::string&>().empty();
  if (v->is_array() || v->is_object()) return !v->empty();
  return true;
}

const json* member(const json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

// A member read as an object: filled and an object, else none.
const json* filled_object(const json& object, const char* name) {
  const json* v = member(object, name);
  return filled(v) && v->is_object() ? v : nullptr;
}

std::string text_of(const json& v) { return text::lower(v.is_string() ? v.get<std::string>() : v.dump()); }

// The architecture of a platform block when it names a Linux build.
std::optional<std::string> linux_arch(const json& platform) {
  const json* os = member(platform, "os");
  const json* arch = member(platform, "architecture");
  if (!os || !os->is_string() || os->get<std::string>() != "linux" || !filled(arch)) return std::nullopt;
  return text_of(*arch);
}

// The manifest documents: a single document is a list of one.
std::optional<json> manifest_documents(const std::string& image, bool verbose) {
  try {
    auto r = run_manifest_inspect(image, verbose);
    if (r.returncode != 0) return std::nullopt;
    json parsed = json::parse(r.stdout_text);
    return parsed.is_array() ? parsed : json::array({parsed});
  } catch (const DockerNotFound&) {
  } catch (const DockerTimedOut&) {
  } catch (const json::exception&) {
  }
  return std::nullopt;
}

std::optional<std::int64_t> layer_size(const json& layer) {
  const json* size = member(layer, "size");
  if (!filled(size)) return 0;
  if (size->is_number_unsigned() && size->get<std::uint64_t>() <= std::numeric_limits<std::int64_t>::max())
    return static_cast<std::int64_t>(size->get<std::uint64_t>());
  if (size->is_number_integer() && size->get<std::int64_t>() >= 0) return size->get<std::int64_t>();
  return std::nullopt;
}

}  // namespace

CompletedProcess run_manifest_inspect(const std::string& image, bool verbose, std::chrono::seconds timeout) {
  std::vector<std::string> args{"manifest", "inspect"};
  if (verbose) args.push_back("--verbose");
  args.push_back(image);
  auto first = docker_client::run(args, image, timeout);
  switch (first.outcome) {
    case docker_client::Outcome::not_found:
      throw DockerNotFound("docker: program not found on PATH");
    case docker_client::Outcome::timed_out:
      throw DockerTimedOut("docker manifest inspect timed out after " + std::to_string(timeout.count()) + " s");
    case docker_client::Outcome::invalid_reference:
      first.returncode = 1;
      first.err = docker_client::invalid_reference_detail(image);
      return completed(first);
    case docker_client::Outcome::completed:
      break;
  }
  if (first.returncode == 0) return completed(first);
  if (!detail::contains_any(text::lower(first.err + first.out), detail::kRejectedCredentialMarkers))
    return completed(first);
  auto dir = detail::anonymous_docker_config();
  if (!dir || dir->empty()) return completed(first);
  auto second = docker_client::run(args, image, timeout, detail::anonymous_environment(*dir));
  if (second.outcome == docker_client::Outcome::completed && second.returncode == 0) return completed(second);
  return completed(first);
}

std::set<std::string> registry_linux_architectures(const std::string& image) {
  std::set<std::string> found;
  auto docs = manifest_documents(image, false);
  if (!docs) return found;
  for (const json& doc : *docs) {
    if (!doc.is_object()) continue;
    const json* manifests = member(doc, "manifests");
    if (manifests && manifests->is_array()) {
      for (const json& entry : *manifests) {
        const json* platform = member(entry, "platform");
        if (!platform || !platform->is_object()) continue;
        if (auto arch = linux_arch(*platform)) found.insert(*arch);
      }
      continue;
    }
    const json* platform = filled_object(doc, "platform");
    if (!platform)
      if (const json* descriptor = filled_object(doc, "Descriptor")) platform = filled_object(*descriptor, "platform");
    if (platform)
      if (auto arch = linux_arch(*platform)) found.insert(*arch);
  }
  return found;
}

std::optional<LayerPlan> image_layer_plan(const std::string& image, const std::optional<std::string>& arch) {
  // A caller's name is only lower-cased: "x86_64" never matches "amd64".
  std::string wanted = text::lower(arch && !arch->empty() ? *arch : host_machine_arch());
  auto docs = manifest_documents(image, true);
  if (!docs) return std::nullopt;
  const json* chosen = nullptr;
  for (const json& doc : *docs) {
    if (!doc.is_object()) continue;
    const json* platform = nullptr;
    if (const json* descriptor = filled_object(doc, "Descriptor")) platform = filled_object(*descriptor, "platform");
    if (!platform) platform = filled_object(doc, "platform");
    if (!platform) continue;
    const json* os = member(*platform, "os");
    const json* a = member(*platform, "architecture");
    std::string have = filled(a) ? text_of(*a) : "";
    if (have == wanted && os && os->is_string() && os->get<std::string>() == "linux") {
      chosen = &doc;
      break;
    }
  }
  if (!chosen && !docs->empty()) {
    const json& first = docs->front();
    const json* oci = filled_object(first, "OCIManifest");
    if (first.is_object() && !first.empty() && oci && filled(member(*oci, "layers"))) chosen = &first;
  }
  if (!chosen) return std::nullopt;
  const json* oci = filled_object(*chosen, "OCIManifest");
  const json* layers = oci ? member(*oci, "layers") : nullptr;
  if (!filled(layers) || !layers->is_array()) return std::nullopt;
  LayerPlan plan;
  for (const json& layer : *layers) {
    if (!layer.is_object()) continue;
    auto size = layer_size(layer);
    if (!size || *size > std::numeric_limits<std::int64_t>::max() - plan.total_bytes) return std::nullopt;
    ++plan.layer_count;
    plan.total_bytes += *size;
    const json* digest = member(layer, "digest");
    if (!filled(digest)) continue;
    std::string d = digest->is_string() ? digest->get<std::string>() : digest->dump();
    if (auto colon = d.find(':'); colon != std::string::npos) d = d.substr(colon + 1);
    plan.layer_ids.insert(text::to_utf8(text::to_utf32(d).substr(0, 12)));
  }
  if (plan.layer_count == 0) return std::nullopt;
  return plan;
}

PullDecision resolve_pull(const std::string& image) {
  auto archs = registry_linux_architectures(image);
  if (archs.empty()) return {};
  std::string host = host_machine_arch();
  if (archs.count(host)) return {};
  std::string listed;
  for (const auto& a : archs) listed += (listed.empty() ? "" : ", ") + a;
  return {{},
          image + " has no " + host + " build. The registry ships: " + listed +
              ". Velmor does not run a foreign architecture, so the pull is refused."};
}

}  // namespace velmor::image_tools
