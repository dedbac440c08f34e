/*
 * Renders a CertificationReport as plain text for a person: a title line, a count line in VERDICTS
 * order, one marked line per finding, and a closing caveat when any finding is uncertain.
 */
#include "velmor/core/certification.hpp"
#include "velmor/support/text.hpp"

namespace velmor::certification {
namespace {

std::string_view mark(std::string_view verdict) {
  if (verdict == "met") return "  ok  ";
  if (verdict == "not_met") return " FAIL ";
  return "  ??  ";
}

}  // namespace

std::string render_certification(const CertificationReport& report) {
  auto count = [&](std::string_view verdict) {
    auto it = report.counts.find(std::string(verdict));
    return it == report.counts.end() ? 0 : it->second;
  };
  std::string out = "assessment \u2014 release " + text::terminal_safe(report.release.value_or("?"));
  out += "\n  " + std::to_string(report.findings.size()) + " finding(s): ";
  for (size_t i = 0; i < VERDICTS.size(); ++i)
    out += (i ? ", " : "") + std::to_string(count(VERDICTS[i])) + " " + std::string(VERDICTS[i]);
  out += "\n";
  for (const Finding& f : report.findings) {
    out += "\n  [" + std::string(mark(f.verdict)) + "] " + text::terminal_safe(f.requirement);
    // Evidence goes on its own line, indented ten blanks, and is left out when empty.
    if (!f.evidence.empty()) out.append("\n").append(10, ' ').append(text::terminal_safe(f.evidence));
  }
  if (report.findings.empty()) out += "\n  the model returned no findings - nothing was checked";
  if (const int uncertain = count("uncertain"); uncertain != 0) {
    out += "\n\n  " + std::to_string(uncertain) +
           " requirement(s) could NOT be judged from this release. An assessment does not turn those into compliance.";
  }
  return out;
}

}  // namespace velmor::certification
