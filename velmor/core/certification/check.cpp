/*
 * Checks one release against a regulation through a single chat request. check_release refuses
 * regulation text that is not UTF-8 or is blank after stripping, builds the facts and hands them
 * to _ask, which resolves the client, sends a system and a user message, and passes the reply's
 * content to _parse. _parse unwraps a fenced block if there is one, reads the JSON, and turns each
 * mapping in "findings" into a Finding through finding_of, which forces any unknown verdict to
 * "uncertain". check_release then counts the verdicts, and nothing is kept between calls.
 */
#include <algorithm>

#include <nlohmann/json.hpp>

#include "velmor/core/certification.hpp"
#include "velmor/support/errors.hpp"
#include "velmor/support/pytext.hpp"
#include "velmor/support/text.hpp"

namespace velmor::certification {

const std::string_view SYSTEM_PROMPT =
    "You are checking an engineering release against a regulation, for a certification record that a\n"
    "person will read before deciding whether to sign the release off.\n"
    "\n"
    "You will be given the REGULATION DOCUMENT and the RELEASE FACTS. The release facts are what the\n"
    "release actually recorded. Nothing else exists.\n"
    "\n"
    "Read the regulation yourself and decide which of its requirements can be judged. For each one you\n"
    "can identify, answer with exactly one verdict:\n"
    "\n"
    "- \"met\"       - the release facts state something that satisfies the requirement.\n"
    "- \"not_met\"   - the release facts state something that contradicts the requirement.\n"
    "- \"uncertain\" - the release facts do NOT say, or the requirement cannot be judged from them.\n"
    "\n"
    "\"uncertain\" is the correct answer whenever the release does not carry the fact a requirement asks\n"
    "for. Do NOT infer a value that is not stated, do not assume a default, and do not treat a missing\n"
    "fact as compliance. Do NOT invent a requirement the document does not contain.\n"
    "\n"
    "Reply with ONLY a JSON object, no prose and no code fence:\n"
    "\n"
    "{\"findings\": [\n"
    "  {\"requirement\": \"<the requirement, quoted or closely paraphrased from the document>\",\n"
    "   \"verdict\": \"met\" | \"not_met\" | \"uncertain\",\n"
    "   \"evidence\": \"<the release fact you relied on, with its key and value; or what is missing>\",\n"
    "   \"confidence\": \"high\" | \"medium\" | \"low\"}\n"
    "]}\n";

namespace {

bool is_verdict(std::string_view word) { return std::find(VERDICTS.begin(), VERDICTS.end(), word) != VERDICTS.end(); }

// Where the white space starting at `pos` ends.
size_t skip_space(std::string_view s, size_t pos) {
  // The character's byte length comes from its lead byte (below 0x80 one, below 0xE0 two, below
  // 0xF0 three, else four). _parse decodes the answer first, so pos always lands on a lead byte
  // and each slice holds one whole character.
  while (pos < s.size()) {
    const auto lead = static_cast<unsigned char>(s[pos]);
    const size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    if (!text::is_space(text::to_utf32(s.substr(pos, len)).front())) break;
    pos += len;
  }
  return pos;
}

// The first block fenced with ```, after an optional lower-case "json" tag and white space, up to
// the nearest following fence; nullopt when no block is closed.
std::optional<std::string_view> fenced_block(std::string_view answer) {
  const size_t open = answer.find("```");
  if (open == answer.npos) return std::nullopt;
  size_t start = open + 3;
  // Only the exact lower-case tag is skipped: after "```JSON" the word stays at the start of the
  // block, and the JSON read refuses it.
  if (answer.substr(start).starts_with("json")) start += 4;
  start = skip_space(answer, start);
  const size_t close = answer.find("```", start);
  if (close == answer.npos) return std::nullopt;
  return answer.substr(start, close - start);
}

// A member's text form, or `absent` when it is missing or empty by the answer's truth rule.
std::string member_text(const Value& element, std::string_view key, std::string absent) {
  const Value* v = element.find(key);
  // Presence alone is not enough. A member that fails the truth test, such as an empty text, takes
  // `absent`, so an empty confidence becomes "low".
  return v && v->truthy() ? pytext::str(*v) : absent;
}

Finding finding_of(const Value& element) {
  // The verdict is stripped and lowered before the check, so " Met " counts as "met". A word such
  // as "pass" becomes "uncertain" with low confidence, and the model's evidence is replaced by a
  // note naming its word.
  const std::string verdict = text::lower(text::strip(member_text(element, "verdict", "")));
  std::string requirement = member_text(element, "requirement", "");
  if (!is_verdict(verdict)) {
    return {std::move(requirement), "uncertain", "the model answered " + pytext::quote(verdict) + ", which is not a verdict",
            "low"};
  }
  return {std::move(requirement), verdict, member_text(element, "evidence", ""), member_text(element, "confidence", "low")};
}

std::string user_message(const ReleaseFacts& facts, std::string_view regulation_text) {
  return "REGULATION DOCUMENT:\n" + std::string(regulation_text) +
         "\n\nRELEASE FACTS (the only facts that exist for this check):\n" + facts_json(facts) +
         "\n\nAnswer with the JSON object only.";
}

// decode_utf8 turns bad bytes into U+FFFD, so the round trip matches the input only when nothing
// was replaced.
bool is_utf8(std::string_view s) { return text::decode_utf8(s) == s; }

// What the JSON reader expected and where, for a text it refused: "<reason> at line L, column C
// (char N)", N counted in bytes from 0. The text is read again without keeping any value, only
// for the position the refusal does not carry; a text refused for its depth alone keeps that
// refusal's words.
std::string json_failure(std::string_view text, const ValueError& refusal) {
  try {
    // Returning false from the callback discards every parsed value, so only the reread's
    // exception matters.
    const auto keep_nothing = [](int, nlohmann::json::parse_event_t, nlohmann::json&) { return false; };
    [[maybe_unused]] const auto discarded = nlohmann::json::parse(text, keep_nothing);
  } catch (const nlohmann::json::parse_error& e) {
    const std::string what = e.what();  // "[json.exception.parse_error.101] parse error at line L, column C: reason"
    const size_t at = what.find("at line "), reason = what.find(": ", at);
    if (at != what.npos && reason != what.npos) {
      return what.substr(reason + 2) + " " + what.substr(at, reason - at) + " (char " +
             std::to_string(e.byte == 0 ? 0 : e.byte - 1) + ")";
    }
    return what;
  }
  // The reread succeeded, so the first refusal came from a limit that only Value::parse_json
  // applies, such as depth, and its own message is kept.
  return refusal.what();
}

}  // namespace

Value Finding::to_value() const {
  return Mapping{{"requirement", requirement}, {"verdict", verdict}, {"evidence", evidence}, {"confidence", confidence}};
}

Value CertificationReport::to_value() const {
  List items;
  for (const Finding& f : findings) items.push_back(f.to_value());
  Mapping by_verdict;
  for (std::string_view v : VERDICTS) {
    // Counts are written in VERDICTS order with 0 for any verdict missing from the map, so every
    // serialised report lists all three.
    auto it = counts.find(std::string(v));
    by_verdict.set(v, it == counts.end() ? 0 : it->second);
  }
  return Mapping{{"release", release.value_or("?")}, {"findings", std::move(items)}, {"counts", std::move(by_verdict)}};
}

std::vector<Finding> _parse(std::string_view content) {
  std::string answer = text::strip(text::decode_utf8(content));
  if (auto block = fenced_block(answer)) answer = text::strip(*block);
  Value parsed;
  try {
    parsed = Value::parse_json(answer);
  } catch (const ValueError& e) {
    std::throw_with_nested(
        CertificationError("the model's answer was not JSON, so there are no findings to read: " + json_failure(answer, e)));
  }
  const Value* findings = parsed.find("findings");
  // A valid JSON answer without a "findings" list, such as {"results": []}, is an error, unlike an
  // empty list, which yields no findings.
  if (!findings || !findings->is_list()) throw CertificationError("the model's answer had no 'findings' list");
  std::vector<Finding> out;
  for (const Value& element : findings->as_list())
    if (element.is_mapping()) out.push_back(finding_of(element));
  return out;
}

std::vector<Finding> _ask(std::shared_ptr<platform::LLMClient> client, const ReleaseFacts& facts,
                          std::string_view regulation_text) {
  // The default client is looked up only here, after check_release has accepted the text.
  if (!client) client = platform::get_client();
  const List messages{Mapping{{"role", "system"}, {"content", SYSTEM_PROMPT}},
                      Mapping{{"role", "user"}, {"content", user_message(facts, regulation_text)}}};
  return _parse(client->chat(messages).content);
}

CertificationReport check_release(const releases::ReleaseSnapshot& release, std::string_view regulation_text,
                                  std::shared_ptr<platform::LLMClient> client) {
  // The UTF-8 check runs on the raw text before stripping and before any client lookup, so an
  // unusable document never reaches the model.
  if (!is_utf8(regulation_text))
    throw CertificationError("the regulation text is not valid UTF-8 - there is nothing to check against");
  const std::string text = text::strip(regulation_text);
  if (text.empty()) throw CertificationError("the regulation text is empty - there is nothing to check against");

  CertificationReport report;
  report.findings = _ask(std::move(client), release_facts(release), text);
  const auto& md = release.metadata.metadata;
  // An empty or absent version is stored as "?" rather than left unset.
  report.release = md && !md->version.empty() ? md->version : "?";
  // Zeroing all three first keeps every verdict key present, and finding_of only yields VERDICTS
  // words, so no other key appears. Findings met, uncertain, uncertain give met 1, not_met 0,
  // uncertain 2.
  for (std::string_view v : VERDICTS) report.counts[std::string(v)] = 0;
  for (const Finding& f : report.findings) ++report.counts[f.verdict];
  return report;
}

}  // namespace velmor::certification
