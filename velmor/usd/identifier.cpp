/*
 * Checks names against the identifier rules by decoding UTF-8 one code point at a time with
 * DecodeUtf8 and classifying each with ASCII tests or ICU's XID_Start and XID_Continue properties.
 * Malformed bytes decode to -1, which every classifier rejects, so one bad sequence fails the
 * whole name.
 */
#include "velmor/usd/identifier.hpp"

#include <unicode/uchar.h>

namespace velmor::usd {

int DecodeUtf8(std::string_view text, std::size_t& pos) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(pos);
  int extra = 0;
  int cp = 0;
  if (lead < 0x80) {
    ++pos;
    return lead;
  } else if ((lead & 0xE0) == 0xC0) {
    extra = 1;
    cp = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    extra = 2;
    cp = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    extra = 3;
    cp = lead & 0x07;
  } else {
    ++pos;
    return -1;
  }
  // The last continuation byte must lie inside the text: a two-byte lead at pos 0 needs a text of
  // size 2 or more.
  if (pos + static_cast<std::size_t>(extra) >= text.size()) {
    ++pos;
    return -1;
  }
  for (int k = 1; k <= extra; ++k) {
    unsigned char c = byte(pos + static_cast<std::size_t>(k));
    if ((c & 0xC0) != 0x80) {
      ++pos;
      return -1;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  static const int kMin[] = {0, 0x80, 0x800, 0x10000};
  // Rejects overlong forms (a two-byte form of a value under 0x80 falls below kMin[1]), values
  // past U+10FFFF and surrogates.
  if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++pos;
    return -1;
  }
  pos += static_cast<std::size_t>(extra) + 1;
  return cp;
}

bool IsIdentifierStart(int cp) {
  if (cp < 0x80) return cp == '_' || (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
  return cp > 0 && u_hasBinaryProperty(cp, UCHAR_XID_START);
}

bool IsIdentifierContinue(int cp) {
  if (cp < 0x80) {
    return cp == '_' || (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') ||
           (cp >= '0' && cp <= '9');
  }
  return cp > 0 && u_hasBinaryProperty(cp, UCHAR_XID_CONTINUE);
}

bool IsAsciiIdentifier(std::string_view name) {
  for (std::size_t i = 0; i < name.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    // Decodes nothing: any byte of 0x80 or more fails, and only the first byte must be a start
    // character.
    if (c >= 0x80 || !(i ? IsIdentifierContinue(c) : IsIdentifierStart(c))) return false;
  }
  return !name.empty();
}

bool IsValidIdentifier(std::string_view name) {
  if (name.empty()) return false;
  std::size_t pos = 0;
  if (!IsIdentifierStart(DecodeUtf8(name, pos))) return false;
  while (pos < name.size()) {
    if (!IsIdentifierContinue(DecodeUtf8(name, pos))) return false;
  }
  return true;
}

bool IsValidNamespacedIdentifier(std::string_view name) {
  std::size_t start = 0;
  while (true) {
    std::size_t colon = name.find(':', start);
    // Each segment between colons must itself be an identifier, so "a::b" and a leading or
    // trailing colon fail on an empty segment; the last segment runs to the end because substr
    // clamps the npos length.
    if (!IsValidIdentifier(name.substr(start, colon - start))) return false;
    if (colon == std::string_view::npos) return true;
    start = colon + 1;
  }
}

bool IsValidVariantName(std::string_view name) {
  std::size_t pos = (!name.empty() && name[0] == '.') ? 1 : 0;
  // Rejects both the empty name and a lone ".".
  if (pos == name.size()) return false;
  while (pos < name.size()) {
    int cp = DecodeUtf8(name, pos);
    if (cp != '|' && cp != '-' && !IsIdentifierContinue(cp)) return false;
  }
  return true;
}

}  // namespace velmor::usd
