/*
 * Checks an image reference before it reaches a docker command line, and starts docker. run builds
 * the argv, then refuses to start anything when valid_reference fails. Otherwise it runs through
 * process::run with the kDrain bound after exit, maps the process outcome and decodes both
 * outputs; invalid_reference_detail renders a refused reference for a message.
 */
#include "velmor/core/image_tools/docker_client.hpp"

#include <cstdio>

#include "velmor/support/text.hpp"

namespace velmor::image_tools::docker_client {

namespace {

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Docker has written its answer by the time it exits; what it leaves behind holding the output
// gets this long of silence, and this long in all, before the answer is taken.
constexpr process::Drain kDrain{.silence = std::chrono::milliseconds(500), .at_most = std::chrono::seconds(2)};

}  // namespace

bool valid_reference(std::string_view image) {
  if (image.empty() || image.front() == '-') return false;
  // A reference whose UTF-8 decoding differs from itself holds an ill-formed sequence and is
  // refused; the U+FFFD check below catches that character written literally.
  if (text::decode_utf8(image) != image) return false;
  for (char32_t c : text::to_utf32(image))
    if (c == 0xFFFD || is_control(c) || text::is_space(c)) return false;
  return true;
}

std::string invalid_reference_detail(std::string_view image) {
  std::string shown;
  for (char32_t c : text::to_utf32(text::decode_utf8(image))) {
    if (is_control(c)) {
      char buf[8];
      // C0 and C1 controls (up to 0x9F) both print as four characters such as "\x1b", so eight
      // bytes hold them with the NUL.
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(c));
      shown += buf;
    } else {
      text::append_utf8(shown, c);
    }
  }
  return "the image reference is not valid: '" + shown + "'";
}

Run run(const std::vector<std::string>& args, std::string_view image, std::chrono::seconds timeout,
        const std::optional<process::Environment>& env, std::size_t output_cap) {
  Run r;
  r.argv.reserve(args.size() + 1);
  r.argv.push_back("docker");
  r.argv.insert(r.argv.end(), args.begin(), args.end());
  // The argv is filled before this check, so a refused run still reports the command it would have
  // been.
  if (!valid_reference(image)) {
    r.outcome = Outcome::invalid_reference;
    return r;
  }
  auto p = process::run(r.argv, {.timeout = timeout, .env = env, .output_cap = output_cap, .drain_after_exit = kDrain});
  // Every other process outcome counts as completed; the caller then judges returncode.
  r.outcome = p.outcome == process::Outcome::not_found   ? Outcome::not_found
              : p.outcome == process::Outcome::timed_out ? Outcome::timed_out
                                                         : Outcome::completed;
  r.returncode = p.returncode;
  r.out = text::decode_utf8(p.out);
  r.err = text::decode_utf8(p.err);
  r.out_truncated = p.out_truncated;
  return r;
}

}  // namespace velmor::image_tools::docker_client
