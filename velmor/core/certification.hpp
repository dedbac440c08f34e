#pragma once
// Certification: does this frozen release meet this regulation document? A language model reads
// the whole document against the release's own recorded facts, and its findings come back
// validated, never trusted, with a rendered report that carries its caveats.
//
//   #include "velmor/core/certification.hpp"
//   namespace cert = velmor::certification;
//   std::optional<releases::ReleaseSnapshot> release = releases::read_release(root, "1.2");
//   if (!release) ...;                                  // no such release
//   // a remote model endpoint: egress::confirm_egress(base_url, "assess") first, as the caller
//   cert::CertificationReport report = cert::check_release(*release, regulation_text);
//   std::cout << cert::render_certification(report) << "\n";
//
// facts   the release as the model sees it (ReleaseFacts) and the user message
// check   check_release: the one chat request and the reading of its answer
// render  the report's text
//
// A certification is evidence for a person, not a sign-off: nothing here decides, signs,
// writes or records anything, and nothing asks egress consent (the caller does).
//
// Choices:
// - The regulation text must be valid UTF-8 (CertificationError otherwise, like an empty one):
//   the model must not read a silently altered document.
// - The answer is unwrapped from its first block fenced with ``` (an optional lower-case
//   "json" tag) by plain search, and read with the library's JSON reader: JSON nested deeper
//   than that reader allows (1,000 levels), NaN and Infinity (which it refuses) all count as
//   "not JSON". The not-JSON message ends in the reader's words and position: "syntax error
//   while parsing value - unexpected end of input; expected '[', '{', or a literal at line 1,
//   column 1 (char 0)" (char counted in bytes from 0). Answer bytes that are not UTF-8 read as
//   U+FFFD.
// - The rendered text cannot drive a terminal: control characters other than line feed and tab
//   (C0, DEL and C1, so ESC and carriage return included) in the release, requirement and
//   evidence texts are shown as the quoted form spells them ("\x1b", "\r").
// - Values in the facts JSON without a JSON form are sent as the text of their text form; an
//   answer value that is not text (a number, true, a list) is read in its text form (pytext::str).
//
// Runs on the caller's thread, which blocks on the one model request; keeps nothing between
// calls and logs nothing.
#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmor/core/releases.hpp"
#include "velmor/platform/llm.hpp"
#include "velmor/support/errors.hpp"
#include "velmor/support/value.hpp"

namespace velmor::certification {

// The verdict vocabulary, in the order of the report's counts.
inline constexpr std::array<std::string_view, 3> VERDICTS = {"met", "not_met", "uncertain"};

// The system prompt: the answer contract with the model.
extern const std::string_view SYSTEM_PROMPT;

// The release as the model sees it, built new (copied) for each check. A metadata field the
// release lacks is std::nullopt (JSON null); the metadata's `path` is never part of it.
struct ReleaseFacts {
  std::optional<std::string> version;
  std::optional<std::string> timestamp;
  std::optional<std::string> notes;
  std::optional<std::string> git_commit;
  std::optional<std::string> source;
  std::optional<std::string> validation_summary;
  std::optional<std::vector<std::string>> layers_captured;
  Mapping composed_values;   // attribute name -> composed value
  Mapping per_layer_values;  // layer name -> (attribute name -> value), in the release's order

  Value to_value() const;  // the nine fields in this order
};

struct Finding {
  std::string requirement;  // as the model quoted or paraphrased it; may be empty
  std::string verdict;      // one of VERDICTS
  std::string evidence;     // the fact relied on, or what is missing; may be empty
  std::string confidence;   // the model's word, "low" when it gave none

  Value to_value() const;  // {requirement, verdict, evidence, confidence}
};

struct CertificationReport {
  std::optional<std::string> release;  // the release's version; shown as "?" when absent
  std::vector<Finding> findings;        // in the model's order
  std::map<std::string, int> counts;    // verdict -> findings with it; check_release fills all three

  Value to_value() const;  // {release, findings, counts (in VERDICTS order)}
};

ReleaseFacts release_facts(const releases::ReleaseSnapshot& release);

// The facts as the model reads them: JSON, keys sorted at every level, two blanks of indent,
// ASCII only.
std::string facts_json(const ReleaseFacts& facts);

// Asks the model once and reads its findings. `client` null: platform::get_client(), looked up
// at this call and only after the regulation text was found usable. CertificationError when
// the text is empty or not UTF-8, or the answer is not JSON with a "findings" list; the
// client's own failures (LLMUnavailableError from the Ollama client) pass unchanged.
CertificationReport check_release(const releases::ReleaseSnapshot& release, std::string_view regulation_text,
                                  std::shared_ptr<platform::LLMClient> client = nullptr);

// The whole text a person reads: title, counts, findings, and the caveat when some
// requirements could not be judged. Lines joined by "\n", none after the last.
std::string render_certification(const CertificationReport& report);

// The one model request for the facts and a trimmed regulation text.
std::vector<Finding> _ask(std::shared_ptr<platform::LLMClient> client, const ReleaseFacts& facts,
                          std::string_view regulation_text);

// The model's answer text to findings, or CertificationError.
std::vector<Finding> _parse(std::string_view content);

}  // namespace velmor::certification
