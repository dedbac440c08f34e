#include "velmor/usd/dictionary_order.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <string>

namespace velmor::usd {
namespace {

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// The leading bytes `a` and `b` share in whole words of eight (the bytes after, up to the first
// difference, are the caller's to pass over).
std::size_t shared_words(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t x, y;
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    if (x != y) break;
  }
  return i;
}

unsigned char fold(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }

}  // namespace

bool DictionaryLess(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  int case_cmp = 0;
  int zeros_cmp = 0;
  while (i < a.size() && j < b.size()) {
    auto ca = static_cast<unsigned char>(a[i]);
    auto cb = static_cast<unsigned char>(b[j]);
    // The same byte, not a digit, decides nothing. Names sorted together mostly share a long
    // namespace prefix: from a shared first byte the words they share are passed over at once,
    // save the digits of a number that goes on past them.
    if (ca == cb && !is_digit(ca)) {
      if (i == 0 && j == 0) {
        i = std::max<std::size_t>(shared_words(a, b), 1);
        while (is_digit(static_cast<unsigned char>(a[i - 1]))) --i;  // a[0] is none
        j = i;
      } else {
        ++i;
        ++j;
      }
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
      for (std::size_t k = 0; k < la; ++k) {  // as many digits on both sides: the first that differs decides
        if (a[za + k] != b[zb + k]) return a[za + k] < b[zb + k];
      }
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

namespace {

// Appends the key of `name` (see DictionaryOrder) to `keys`. A run of digits is the byte '0',
// then its count of significant digits in four bytes, most significant first, then those
// digits: against a byte that is no digit the mark compares as any digit would, since no such
// byte lies between '0' and '9'; against another run the counts compare first, as numbers do.
void append_key(std::string_view name, std::string& keys) {
  for (std::size_t i = 0; i < name.size();) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (!is_digit(c)) {
      keys += static_cast<char>(fold(c));
      ++i;
      continue;
    }
    std::size_t start = i;
    while (start < name.size() && name[start] == '0') ++start;
    std::size_t end = start;
    while (end < name.size() && is_digit(static_cast<unsigned char>(name[end]))) ++end;
    const auto count = static_cast<std::uint32_t>(end - start);
    keys += '0';
    for (int shift = 24; shift >= 0; shift -= 8) keys += static_cast<char>((count >> shift) & 0xff);
    keys.append(name.substr(start, end - start));
    i = end;
  }
}

}  // namespace

std::vector<std::size_t> DictionaryOrder(std::span<const std::string_view> names) {
  std::vector<std::size_t> order(names.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // So few names are compared whole sooner than their keys are made.
  constexpr std::size_t kKeyed = 64;
  if (names.size() < kKeyed) {
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return DictionaryLess(names[a], names[b]); });
    return order;
  }
  std::string keys;
  std::vector<std::size_t> ends;  // of each name's key in `keys`
  ends.reserve(names.size());
  for (std::string_view name : names) {
    append_key(name, keys);
    ends.push_back(keys.size());
  }
  const auto key = [&](std::size_t i) {
    const std::size_t start = i ? ends[i - 1] : 0;
    return std::string_view(keys).substr(start, ends[i] - start);
  };
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const int by_key = key(a).compare(key(b));
    return by_key != 0 ? by_key < 0 : DictionaryLess(names[a], names[b]);
  });
  return order;
}

}  // namespace velmor::usd
