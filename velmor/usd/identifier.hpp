#pragma once
// The name rules of OpenUSD 24: what a prim, property, variant set or variant may be called.
// A layer refuses to author a name that OpenUSD would refuse to read back.
//
//   IsValidIdentifier("Car")             prim names: "_" or an XID_Start character, then
//                                        XID_Continue characters (UTF-8; "Süßigkeiten" is one)
//   IsValidNamespacedIdentifier("velmor:current:cd")   property names: identifiers joined by ":"
//   IsValidVariantName("has-a-hyphen")   variant names: an optional leading ".", then XID_Continue
//                                        characters, "|" and "-"
//   IsAsciiIdentifier("plain_key")       [A-Za-z_][A-Za-z0-9_]*, the words OpenUSD writes bare
//                                        where it may quote (dictionary keys); "über" is not one
#include <string_view>

namespace velmor::usd {

bool IsValidIdentifier(std::string_view name);
bool IsValidNamespacedIdentifier(std::string_view name);
bool IsValidVariantName(std::string_view name);
bool IsAsciiIdentifier(std::string_view name);

// Decodes one UTF-8 character at `pos` and advances it; -1 (and one byte) when malformed.
int DecodeUtf8(std::string_view text, std::size_t& pos);

// True for "_" and characters with the XID_Start property; XID_Continue likewise.
bool IsIdentifierStart(int code_point);
bool IsIdentifierContinue(int code_point);

}  // namespace velmor::usd
