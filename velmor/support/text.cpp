/*
 * Implements the library's UTF-8 text handling: decoding, code point conversion, ICU-backed
 * character classes, stripping, newline folding, escaping for terminals, case mapping and home
 * directory expansion. next_code_point is the one decoder underneath decode_utf8, to_utf32, strip,
 * rstrip, shown_controls and first_characters; continuation_ranges supplies the byte ranges it
 * accepts after each lead byte. decode_utf8 uses ascii_run_end to skip ASCII runs and copies
 * well-formed stretches whole. The terminal_safe functions decode first, then escape by the form
 * requested. expand_user asks $HOME or the password database through home_of.
 */
#include "velmor/support/text.hpp"

#include <pwd.h>
#include <unicode/uchar.h>
#include <unicode/ucasemap.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "velmor/support/errors.hpp"

namespace velmor::text {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

struct Range {
  unsigned char lo, hi;
};

// The byte ranges of a well-formed sequence after its lead byte, or 0 ranges for a byte that
// cannot start one.
int continuation_ranges(unsigned char lead, Range out[3]) {
  // The narrowed second-byte ranges after E0, ED, F0 and F4 rule out overlong forms, surrogates
  // and values past U+10FFFF, so bytes inside these ranges always make a well-formed sequence.
  constexpr Range any{0x80, 0xBF};
  if (lead >= 0xC2 && lead <= 0xDF) { out[0] = any; return 1; }
  if (lead == 0xE0) { out[0] = {0xA0, 0xBF}; out[1] = any; return 2; }
  if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) { out[0] = any; out[1] = any; return 2; }
  if (lead == 0xED) { out[0] = {0x80, 0x9F}; out[1] = any; return 2; }
  if (lead == 0xF0) { out[0] = {0x90, 0xBF}; out[1] = any; out[2] = any; return 3; }
  if (lead >= 0xF1 && lead <= 0xF3) { out[0] = any; out[1] = any; out[2] = any; return 3; }
  if (lead == 0xF4) { out[0] = {0x80, 0x8F}; out[1] = any; out[2] = any; return 3; }
  return 0;
}

// Decodes one code point at `i`: the code point (U+FFFD for an ill-formed maximal subpart) and
// the number of bytes consumed.
std::pair<char32_t, size_t> next_code_point(std::string_view s, size_t i) {
  auto lead = static_cast<unsigned char>(s[i]);
  if (lead < 0x80) return {lead, 1};
  Range ranges[3];
  int n = continuation_ranges(lead, ranges);
  // A lone continuation byte, C0, C1 or F5..FF starts nothing: one U+FFFD for that one byte.
  if (n == 0) return {kReplacement, 1};
  // Keeps the lead's payload bits: five for a two-byte sequence, four for three, three for four.
  char32_t cp = lead & (n == 1 ? 0x1F : n == 2 ? 0x0F : 0x07);
  for (int k = 0; k < n; ++k) {
    size_t j = i + 1 + k;
    // 1 + k consumes the lead and the k bytes that matched, so the offending byte starts the next
    // decode: "\xE2\x82A" gives U+FFFD over two bytes, then "A".
    if (j >= s.size()) return {kReplacement, 1 + k};
    auto b = static_cast<unsigned char>(s[j]);
    if (b < ranges[k].lo || b > ranges[k].hi) return {kReplacement, 1 + k};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, 1 + n};
}

// The end of the ASCII bytes from `i` on, looked at eight at a time.
size_t ascii_run_end(std::string_view s, size_t i) {
  // Any byte with its high bit set stops the eight-byte stride; the byte loop below then finds
  // which one.
  constexpr std::uint64_t kHighBits = 0x8080808080808080;
  for (std::uint64_t word; i + 8 <= s.size(); i += 8) {
    std::memcpy(&word, s.data() + i, 8);
    if (word & kHighBits) break;
  }
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i;
}

std::string home_of(const char* user /* nullptr: the current user */) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when there is no fixed limit; 16384 bytes is the starting size then.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  for (;;) {
    int rc = user ? ::getpwnam_r(user, &pw, buf.data(), buf.size(), &found)
                  : ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found);
    // ERANGE means the entry did not fit; the buffer doubles and the lookup repeats.
    if (rc == ERANGE) {
      buf.resize(buf.size() * 2);
      continue;
    }
    // An empty result tells callers the home is unknown.
    if (rc != 0 || !found || !found->pw_dir) return {};
    return found->pw_dir;
  }
}

}  // namespace

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    // For U+00E9: 0xC0 | 0x03 = 0xC3, then 0x80 | 0x29 = 0xA9.
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string decode_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t kept = 0;  // well-formed bytes from here on are copied in one piece
  // ascii_run_end jumps over ASCII, so next_code_point is only called on bytes of 0x80 and above.
  for (size_t i = ascii_run_end(bytes, 0); i < bytes.size(); i = ascii_run_end(bytes, i)) {
    auto [cp, used] = next_code_point(bytes, i);
    if (cp == kReplacement) {  // also right for a well-formed U+FFFD
      // The well-formed stretch before the bad bytes is copied whole, and kept moves past the
      // bytes just replaced.
      out.append(bytes.substr(kept, i - kept));
      append_utf8(out, kReplacement);
      kept = i + used;
    }
    i += used;
  }
  // The tail after the last replacement, or the whole input when nothing was replaced.
  out.append(bytes.substr(kept));
  return out;
}

std::u32string to_utf32(std::string_view utf8) {
  std::u32string out;
  // A code point takes at least one byte, so the byte count bounds the result.
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    auto [cp, used] = next_code_point(utf8, i);
    out += cp;
    i += used;
  }
  return out;
}

std::string to_utf8(std::u32string_view code_points) {
  std::string out;
  out.reserve(code_points.size());
  for (char32_t c : code_points) append_utf8(out, c);
  return out;
}

bool is_space(char32_t c) {
  // ASCII is answered without ICU: tab through carriage return, the space and the separators
  // 0x1C..0x1F.
  if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1C && c <= 0x1F);
  auto ch = static_cast<UChar32>(c);
  // Zs covers U+00A0; the bidirectional classes add line breaks such as U+2029 (B) and U+2028
  // (WS).
  if (u_charType(ch) == U_SPACE_SEPARATOR) return true;
  auto dir = u_charDirection(ch);
  return dir == U_WHITE_SPACE_NEUTRAL || dir == U_BLOCK_SEPARATOR || dir == U_SEGMENT_SEPARATOR;
}

bool is_decimal_digit(char32_t c) { return u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER; }

int decimal_digit_value(char32_t c) {
  // u_charDigitValue is asked only for category Nd, so every other character gives -1.
  return is_decimal_digit(c) ? u_charDigitValue(static_cast<UChar32>(c)) : -1;
}

bool is_letter(char32_t c) { return u_isalpha(static_cast<UChar32>(c)); }

bool is_numeric(char32_t c) {
  // Any Numeric_Type counts, so fractions and Roman numerals are numeric as well as digits.
  return u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

std::string strip(std::string_view utf8) {
  // Walk code points from the front, then find the last non-space one.
  size_t begin = utf8.size(), end = 0;
  for (size_t i = 0; i < utf8.size();) {
    auto [cp, used] = next_code_point(utf8, i);
    if (!is_space(cp)) {
      if (begin == utf8.size()) begin = i;
      end = i + used;
    }
    i += used;
  }
  return begin < end ? std::string(utf8.substr(begin, end - begin)) : std::string();
}

std::string_view rstrip(std::string_view utf8) {
  size_t end = utf8.size();
  while (end > 0) {
    size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(utf8[start]) & 0xC0) == 0x80) --start;
    if (!is_space(next_code_point(utf8, start).first)) break;
    // That code point is white space, so the kept end moves before it.
    end = start;
  }
  return utf8.substr(0, end);
}

std::string universal_newlines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  for (std::size_t cr = text.find('\r'); cr != text.npos; cr = text.find('\r', from)) {
    out.append(text.substr(from, cr - from));
    out += '\n';
    from = cr + 1;
    // CR LF becomes one LF: "a\r\nb\rc" gives "a\nb\nc".
    if (from < text.size() && text[from] == '\n') ++from;
  }
  out.append(text.substr(from));
  return out;
}

bool is_printable(char32_t c) {
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    // Category Zs makes even the plain space unprintable here; shown_controls tests this only from
    // U+00A0 on.
    case U_SPACE_SEPARATOR: return false;
    default: return true;
  }
}

void append_escape(std::string& out, char32_t c) {
  static const char* kHex = "0123456789abcdef";
  const int digits = c < 0x100 ? 2 : c < 0x10000 ? 4 : 8;
  out += '\\';
  out += digits == 2 ? 'x' : digits == 4 ? 'u' : 'U';
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(c >> shift) & 0xF];
}

namespace {

enum class Shown { text, line, name };

std::string shown_controls(std::string_view text, Shown form) {
  // Decoding first makes each ill-formed byte a U+FFFD, so next_code_point below only sees
  // well-formed text.
  const std::string utf8 = decode_utf8(text);
  std::string out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    auto [cp, used] = next_code_point(utf8, i);
    // Only the text form lets line feed and tab through unescaped.
    const bool kept = form == Shown::text && (cp == '\n' || cp == '\t');
    // C0 controls, DEL and the C1 range U+0080..U+009F.
    const bool control = (cp < 0x20 && !kept) || (cp >= 0x7F && cp <= 0x9F);
    // Below U+00A0 only the controls are not printable.
    const bool hidden = form == Shown::name && cp >= 0xA0 && !is_printable(cp);
    if (!control && !hidden) {
      out.append(utf8, i, used);
    } else if (cp == '\r' || cp == '\n' || cp == '\t') {
      out += cp == '\r' ? "\\r" : cp == '\n' ? "\\n" : "\\t";
    } else {
      append_escape(out, cp);
    }
    i += used;
  }
  return out;
}

}  // namespace

std::string first_characters(std::string_view bytes, size_t characters) {
  // No character takes more than four bytes, and each ill-formed byte is one U+FFFD.
  const size_t most = characters < bytes.size() / 4 ? characters * 4 : bytes.size();
  std::string utf8 = decode_utf8(bytes.substr(0, most));
  size_t at = 0;
  // Stepping by code point lengths makes the resize cut on a character boundary.
  for (size_t n = 0; n < characters && at < utf8.size(); ++n) at += next_code_point(utf8, at).second;
  utf8.resize(at);
  return utf8;
}

std::string terminal_safe(std::string_view text) { return shown_controls(text, Shown::text); }

std::string terminal_safe_line(std::string_view text) { return shown_controls(text, Shown::line); }

std::string terminal_safe_name(std::string_view text) { return shown_controls(text, Shown::name); }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

namespace {

using CaseMapper = int32_t (*)(const UCaseMap*, char*, int32_t, const char*, int32_t, UErrorCode*);

std::string map_case(std::string_view utf8, CaseMapper mapper) {
  UErrorCode err = U_ZERO_ERROR;
  // The empty locale name asks for the root rules; unique_ptr closes the map on every exit, throws
  // included.
  std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", 0, &err), ucasemap_close);
  if (U_FAILURE(err)) throw RuntimeError(std::string("case mapping unavailable: ") + u_errorName(err));
  // The first guess is the input length plus 16; on overflow n is the length needed and the second
  // attempt gets exactly that.
  std::string out(utf8.size() + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    err = U_ZERO_ERROR;
    int32_t n = mapper(map.get(), out.data(), static_cast<int32_t>(out.size()), utf8.data(),
                       static_cast<int32_t>(utf8.size()), &err);
    if (err == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<size_t>(n), '\0');
      continue;
    }
    if (U_FAILURE(err)) throw RuntimeError(std::string("case mapping failed: ") + u_errorName(err));
    out.resize(static_cast<size_t>(n));
    return out;
  }
  // Reached only when the second attempt overflows as well.
  throw RuntimeError("case mapping failed");
}

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

// ASCII text, nearly every key, maps the same by either rule; ICU is asked only beyond it.
std::string lower(std::string_view utf8) {
  return is_ascii(utf8) ? ascii_lower(utf8) : map_case(utf8, ucasemap_utf8ToLower);
}

std::string upper(std::string_view utf8) {
  if (!is_ascii(utf8)) return map_case(utf8, ucasemap_utf8ToUpper);
  std::string out(utf8);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string expand_user(std::string_view path) {
  // Paths not starting with "~", and the empty path, come back as given.
  if (path.empty() || path[0] != '~') return std::string(path);
  size_t slash = path.find('/', 1);
  // "~user" with no slash takes the whole rest as the user name.
  if (slash == std::string_view::npos) slash = path.size();
  std::string home;
  if (slash == 1) {
    const char* env = std::getenv("HOME");
    // A set HOME is used even when empty; without it the password database is asked, and an
    // unknown home leaves the path unchanged.
    home = env ? env : home_of(nullptr);
    if (!env && home.empty()) return std::string(path);
  } else {
    std::string user(path.substr(1, slash - 1));
    home = home_of(user.c_str());
    if (home.empty()) return std::string(path);
  }
  while (!home.empty() && home.back() == '/') home.pop_back();
  std::string out = home + std::string(path.substr(slash));
  // "~" with HOME "/" leaves nothing after the slashes are dropped; "/" is given back for it.
  return out.empty() ? "/" : out;
}

}  // namespace velmor::text
