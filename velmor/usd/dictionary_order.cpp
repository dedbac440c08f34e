#include "velmor/usd/dictionary_order.hpp"

namespace velmor::usd {
namespace {

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

unsigned char fold(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }

}  // namespace

bool DictionaryLess(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  int case_cmp = 0;
  int zeros_cmp = 0;
  while (i < a.size() && j < b.size()) {
    auto ca = static_cast<unsigned char>(a[i]);
    auto cb = static_cast<unsigned char>(b[j]);
    // The same byte, not a digit, decides nothing: names sorted together mostly share a long
    // namespace prefix, which is passed over at this cost.
    if (ca == cb && !is_digit(ca)) {
      ++i;
      ++j;
      continue;
    }
    if (is_digit(ca) && is_digit(cb)) {
      std::size_t za = i, zb = j;
      while (za < a.size() && a[za] == '0') ++za;
      while (zb < b.size() && b[zb] == '0') ++zb;
      std::size_t ea = za, eb = zb;
      while (ea < a.size() && is_digit(static_cast<unsigned char>(a[ea]))) ++ea;
      while (eb < b.size() && is_digit(static_cast<unsigned char>(b[eb]))) ++eb;
      std::size_t la = ea - za, lb = eb - zb;
      if (la != lb) return la < lb;
      int cmp = a.substr(za, la).compare(b.substr(zb, lb));
      if (cmp != 0) return cmp < 0;
      if (zeros_cmp == 0 && (za - i) != (zb - j)) zeros_cmp = (za - i) < (zb - j) ? -1 : 1;
      i = ea;
      j = eb;
      continue;
    }
    unsigned char fa = fold(ca), fb = fold(cb);
    if (fa != fb) return fa < fb;
    if (case_cmp == 0 && ca != cb) case_cmp = ca < cb ? -1 : 1;
    ++i;
    ++j;
  }
  if (i < a.size() || j < b.size()) return j < b.size() && i >= a.size();
  if (zeros_cmp != 0) return zeros_cmp < 0;
  return case_cmp < 0;
}

}  // namespace velmor::usd
