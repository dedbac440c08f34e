// Registry manifests, the architectures a registry ships, the layer plan and the pull decision.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <limits>
#include <mutex>

#include "velmor/core/image_tools.hpp"
#include "velmor/core/image_tools/docker_client.hpp"
#include "velmor/core/image_tools/internal.hpp"
#include "velmor/support/text.hpp"
#include "velmor/support/value.hpp"

namespace velmor::image_tools {

namespace detail {

namespace {

// The whole content of the anonymous config.json; still_ours compares what it reads against it.
constexpr std::string_view kEmptyConfig = "{}";

std::mutex anon_mutex;
// Kept across calls so that every anonymous retry reuses one directory; it is set to std::nullopt
// when a remake fails, and the next call tries again.
std::optional<std::string> anon_dir;  // guarded by anon_mutex

// Still the directory we made: ours, private, a real directory holding our empty config.
bool still_ours(const std::string& dir) {
  struct stat st {};
  // lstat rather than stat, so a symlink put in place of the directory fails S_ISDIR; the mode
  // must be exactly 0700, with no setuid, setgid or sticky bit.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 07777) != 0700)
    return false;
  std::string config = dir + "/config.json";
  int fd = ::open(config.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[8];
  // Eight bytes are enough: a file holding exactly "{}" reads as two bytes, and any longer file
  // reads as more and fails the comparison.
  ssize_t n = ::read(fd, buf, sizeof buf);
  // fstat on the open descriptor checks the very file that was read; O_NOFOLLOW has already
  // refused a symlink at config.json.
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
  // mkdtemp rewrites the XXXXXX in pattern in place, so pattern then holds the real directory
  // path.
  if (!::mkdtemp(pattern.data())) return std::nullopt;  // mkdtemp makes it 0700
  std::string config = pattern + "/config.json";
  // O_EXCL with O_NOFOLLOW: the file must be new, so nothing placed at that name beforehand is
  // written through.
  int fd = ::open(config.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::nullopt;
  bool written = ::write(fd, kEmptyConfig.data(), kEmptyConfig.size()) == static_cast<ssize_t>(kEmptyConfig.size());
  if (::close(fd) != 0 || !written) return std::nullopt;
  return pattern;
}

}  // namespace

std::optional<std::string> anonymous_docker_config() {
  std::lock_guard lock(anon_mutex);
  // The remembered directory is reused only while still_ours holds; anything else (removed,
  // replaced, re-permissioned, config changed) makes a fresh one.
  if (anon_dir && still_ours(*anon_dir)) return anon_dir;
  anon_dir = make_anonymous_config();
  return anon_dir;
}

process::Environment anonymous_environment(const std::string& config_dir) {
  process::Environment env = process::current_environment();
  // Only DOCKER_CONFIG changes, so docker reads an empty config with no stored credentials while
  // PATH and the rest stay as they are.
  env["DOCKER_CONFIG"] = config_dir;
  return env;
}

}  // namespace detail

namespace {

CompletedProcess completed(const docker_client::Run& r) { return {r.argv, r.returncode, r.out, r.err}; }

// Present and not null, false, zero, "", [] or {}.
bool filled(const Value* v) { return v != nullptr && v->truthy(); }

// A member read as an object: filled and an object, else none.
const Value* filled_object(const Value& object, const char* name) {
  const Value* v = object.find(name);
  return filled(v) && v->is_mapping() ? v : nullptr;
}

// A string is taken as is, and any other value as its JSON text, so an architecture given as the
// number 64 reads as "64".
std::string text_of(const Value& v) { return text::lower(v.is_string() ? v.as_string() : v.to_json().dump()); }

// The architecture of a platform block when it names a Linux build.
std::optional<std::string> linux_arch(const Value& platform) {
  const Value* arch = platform.find("architecture");
  // os must equal the string "linux" exactly; an empty or null architecture gives none.
  if (platform.get("os") != Value("linux") || !filled(arch)) return std::nullopt;
  return text_of(*arch);
}

// The manifest documents: a single document is a list of one. Output nested deeper than JSON
// may be counts as unreadable.
std::optional<List> manifest_documents(const std::string& image, bool verbose) {
  try {
    // A non-zero exit, including a refused reference (set to 1 there), a missing docker, a
    // time-out and unparseable output all come out as std::nullopt.
    auto r = run_manifest_inspect(image, verbose);
    if (r.returncode != 0) return std::nullopt;
    Value parsed = Value::parse_json(r.stdout_text);
    if (parsed.is_list()) return std::move(parsed.as_list());
    List one;
    one.push_back(std::move(parsed));
    return one;
  } catch (const DockerNotFound&) {
  } catch (const DockerTimedOut&) {
  } catch (const ValueError&) {
  }
  return std::nullopt;
}

std::optional<std::int64_t> layer_size(const Value& layer) {
  const Value* size = layer.find("size");
  // An absent, null or zero size counts as 0 bytes; a negative, non-integer or oversized one
  // returns none, which makes image_layer_plan drop the whole plan.
  if (!filled(size)) return 0;
  if (size->is_int() && !size->is_big_int() && size->as_int() >= 0) return size->as_int();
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
      // A refused reference comes back as a failed run with status 1 and the refusal as stderr, so
      // callers treat it like an image docker could not inspect.
      first.returncode = 1;
      first.err = docker_client::invalid_reference_detail(image);
      return completed(first);
    case docker_client::Outcome::completed:
      break;
  }
  if (first.returncode == 0) return completed(first);
  // Only a failure whose lower-cased stderr and stdout name a rejected login is retried
  // anonymously.
  if (!detail::contains_any(text::lower(first.err + first.out), detail::kRejectedCredentialMarkers))
    return completed(first);
  auto dir = detail::anonymous_docker_config();
  if (!dir || dir->empty()) return completed(first);
  auto second = docker_client::run(args, image, timeout, detail::anonymous_environment(*dir));
  // The anonymous answer is kept only when it succeeded; otherwise the first run, holding the
  // rejection text, is returned.
  if (second.outcome == docker_client::Outcome::completed && second.returncode == 0) return completed(second);
  return completed(first);
}

std::set<std::string> registry_linux_architectures(const std::string& image) {
  std::set<std::string> found;
  auto docs = manifest_documents(image, false);
  if (!docs) return found;
  for (const Value& doc : *docs) {
    if (!doc.is_mapping()) continue;
    // A manifest list: each entry's platform counts, and a document with a list is not read for a
    // platform of its own.
    const Value* manifests = doc.find("manifests");
    if (manifests && manifests->is_list()) {
      for (const Value& entry : manifests->as_list()) {
        const Value* platform = entry.find("platform");
        if (!platform || !platform->is_mapping()) continue;
        if (auto arch = linux_arch(*platform)) found.insert(*arch);
      }
      continue;
    }
    // A single manifest: its top-level platform, else the one in Descriptor;
    // {"Descriptor":{"platform":{"os":"linux","architecture":"arm64"}}} adds "arm64".
    const Value* platform = filled_object(doc, "platform");
    if (!platform)
      if (const Value* descriptor = filled_object(doc, "Descriptor")) platform = filled_object(*descriptor, "platform");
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
  const Value* chosen = nullptr;
  for (const Value& doc : *docs) {
    if (!doc.is_mapping()) continue;
    const Value* platform = nullptr;
    // Descriptor's platform is tried before the top-level one here, the reverse of
    // registry_linux_architectures.
    if (const Value* descriptor = filled_object(doc, "Descriptor")) platform = filled_object(*descriptor, "platform");
    if (!platform) platform = filled_object(doc, "platform");
    if (!platform) continue;
    const Value* a = platform->find("architecture");
    std::string have = filled(a) ? text_of(*a) : "";
    if (have == wanted && platform->get("os") == Value("linux")) {
      chosen = &doc;
      break;
    }
  }
  // With no match, the first document still gives a plan when its OCIManifest has layers.
  if (!chosen && !docs->empty()) {
    const Value& first = docs->front();
    const Value* oci = filled_object(first, "OCIManifest");
    if (oci && filled(oci->find("layers"))) chosen = &first;
  }
  if (!chosen) return std::nullopt;
  const Value* oci = filled_object(*chosen, "OCIManifest");
  const Value* layers = oci ? oci->find("layers") : nullptr;
  if (!filled(layers) || !layers->is_list()) return std::nullopt;
  LayerPlan plan;
  for (const Value& layer : layers->as_list()) {
    if (!layer.is_mapping()) continue;
    auto size = layer_size(layer);
    // Checked before adding, so total_bytes never overflows; an unreadable size or an overflow
    // drops the whole plan rather than report a wrong total.
    if (!size || *size > std::numeric_limits<std::int64_t>::max() - plan.total_bytes) return std::nullopt;
    ++plan.layer_count;
    plan.total_bytes += *size;
    const Value* digest = layer.find("digest");
    // A layer with no digest still counts in layer_count and total_bytes but adds no id.
    if (!filled(digest)) continue;
    std::string d = digest->is_string() ? digest->as_string() : digest->to_json().dump();
    if (auto colon = d.find(':'); colon != std::string::npos) d = d.substr(colon + 1);
    // The id is the text after the first colon, cut to 12 characters rather than bytes:
    // "sha256:0123456789abcdef" gives "0123456789ab".
    plan.layer_ids.insert(text::to_utf8(text::to_utf32(d).substr(0, 12)));
  }
  if (plan.layer_count == 0) return std::nullopt;
  return plan;
}

PullDecision resolve_pull(const std::string& image) {
  auto archs = registry_linux_architectures(image);
  // No readable Linux architectures: no refusal and no extra arguments, so the pull goes ahead as
  // asked.
  if (archs.empty()) return {};
  std::string host = host_machine_arch();
  if (archs.count(host)) return {};
  std::string listed;
  // The set is sorted, so registry architectures {arm64, amd64} on a riscv64 host list as "amd64,
  // arm64".
  for (const auto& a : archs) listed += (listed.empty() ? "" : ", ") + a;
  // The extra arguments stay empty; the second member is the refusal text pull_image returns.
  return {{},
          image + " has no " + host + " build. The registry ships: " + listed +
              ". Velmor does not run a foreign architecture, so the pull is refused."};
}

}  // namespace velmor::image_tools
