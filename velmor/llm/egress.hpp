#pragma once
// Egress consent: may a language-model call send its data to this endpoint?
//
//   #include "velmor/llm/egress.hpp"
//   egress::EgressDecision d = egress::confirm_egress(config.base_url, "assess");
//   if (!d.ok) { show(d.message); return; }        // a refusal is an answer, not an error
//   ... make the model call ...
//
//   egress::host_of("http://LocalHost:8000/api")   -> "localhost"
//   egress::is_local_endpoint("[::1]:8000")        -> true   (no name is ever resolved)
//
// A local endpoint (this machine, by name or loopback literal) always passes. A remote one
// needs VELMOR_LLM_EGRESS set to one of ALLOW_VALUES, or a yes typed at a terminal; any other
// value of the variable refuses without asking. Nothing is kept between calls: the variable
// is read and the person asked again every time.
//
// Choices:
// - The question is asked through terminal::ask_line; end of input, an input/output error and
//   Ctrl-C give the empty answer, which refuses.
// - Messages and the question never show a base URL's user information (a password may sit
//   there).
// - A base URL whose brackets are wrong is a ValueError from host_of, which is_local_endpoint
//   and confirm_egress pass on.
//
// Runs on the caller's thread; the question blocks it. Logs nothing.
#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace velmor::egress {

inline constexpr std::string_view EGRESS_ENV = "VELMOR_LLM_EGRESS";
// The values of EGRESS_ENV that allow, after trimming and lower-casing.
inline constexpr std::array<std::string_view, 4> ALLOW_VALUES = {"allow", "yes", "1", "true"};

struct EgressDecision {
  bool ok = false;
  std::string message;  // empty when ok, else the text to show the person
};

// The lower-cased host a base URL points at ("" when none can be read); a scheme-less URL is
// read as http. ValueError for wrongly used brackets.
std::string host_of(std::string_view base_url);

// Whether the host is this machine: "localhost", "localhost." or a name ending ".localhost",
// or a loopback address literal (127.0.0.0/8, ::1, ::ffff:127.0.0.0/104, with an optional
// IPv6 zone). Short forms such as 127.1 and any other name are remote.
bool is_local_host(std::string_view host);

bool is_local_endpoint(std::string_view base_url);

// The words for what a feature ("ask", "brief", "assess") sends.
std::string _what_is_sent(std::string_view feature);

// Asks at the terminal; the answer line trimmed and lower-cased, "" for no answer.
std::string _prompt(std::string_view prompt);

// `interactive` unset: a person can be asked when standard input is a terminal and /dev/tty
// opens for reading.
EgressDecision confirm_egress(std::string_view base_url, std::string_view feature,
                              std::optional<bool> interactive = std::nullopt);

// What EGRESS_ENV alone decides for a remote endpoint: yes, the refusal naming the value and
// the host, or nothing when it is unset or blank. The model client refuses remote requests on
// its refusal too, so data never leaves while the person has said no.
std::optional<EgressDecision> decision_from_env(std::string_view base_url);

// The URL with the user information of its authority left out, for display.
std::string without_userinfo(std::string_view url);

}  // namespace velmor::egress
