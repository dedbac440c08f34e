#include "velmor/core/image_tools/pull_progress.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "velmor/support/text.hpp"

namespace velmor::image_tools::detail {

namespace {

// Docker's per-layer statuses, as they open the text after "<id>:" and white space.
constexpr std::u32string_view kLayerStatuses[] = {U"Downloading",   U"Extracting",    U"Verifying",
                                                  U"Download complete", U"Pull complete", U"Waiting",
                                                  U"Already exists", U"Pulling fs layer"};

size_t digits_at(std::u32string_view s, size_t i) {
  size_t n = 0;
  while (i + n < s.size() && text::is_decimal_digit(s[i + n])) ++n;
  return n;
}

size_t spaces_at(std::u32string_view s, size_t i) {
  size_t n = 0;
  while (i + n < s.size() && text::is_space(s[i + n])) ++n;
  return n;
}

// The number written in s[from, to): digits of any script, an optional "." fraction. One too
// large for a double is infinite, one too small 0, as a float conversion of the text reads them.
double number(std::u32string_view s, size_t from, size_t to) {
  std::string ascii;
  for (size_t i = from; i < to; ++i)
    ascii += s[i] == U'.' ? '.' : static_cast<char>('0' + text::decimal_digit_value(s[i]));
  double v = 0.0;
  if (std::from_chars(ascii.data(), ascii.data() + ascii.size(), v).ec == std::errc::result_out_of_range)
    v = ascii.find_first_not_of("0.") < ascii.find('.') ? HUGE_VAL : 0.0;
  return v;
}

// An amount at i: digits with an optional fraction. Sets `end`; false when there is none.
bool amount_at(std::u32string_view s, size_t i, size_t& end) {
  size_t n = digits_at(s, i);
  if (n == 0) return false;
  end = i + n;
  if (end < s.size() && s[end] == U'.') {
    size_t f = digits_at(s, end + 1);
    if (f > 0) end += 1 + f;
  }
  return true;
}

// A unit at i: exactly "B", "KB", "MB" or "GB". Its scale, or 0 when there is none.
double unit_at(std::u32string_view s, size_t i, size_t& end) {
  if (i < s.size() && s[i] == U'B') {
    end = i + 1;
    return 1.0;
  }
  if (i + 1 < s.size() && s[i + 1] == U'B') {
    end = i + 2;
    switch (s[i]) {
      case U'K': return 1e3;
      case U'M': return 1e6;
      case U'G': return 1e9;
      default: break;
    }
  }
  return 0.0;
}

struct BytePair {
  double done, total;
};

// "<amount> <unit> / <amount> <unit>" starting at i, spaces optional.
std::optional<BytePair> byte_pair_at(std::u32string_view s, size_t i) {
  size_t a_end, u1_end, b_end, u2_end;
  if (!amount_at(s, i, a_end)) return std::nullopt;
  double u1 = unit_at(s, a_end + spaces_at(s, a_end), u1_end);
  if (u1 == 0.0) return std::nullopt;
  size_t slash = u1_end + spaces_at(s, u1_end);
  if (slash >= s.size() || s[slash] != U'/') return std::nullopt;
  size_t b = slash + 1 + spaces_at(s, slash + 1);
  if (!amount_at(s, b, b_end)) return std::nullopt;
  double u2 = unit_at(s, b_end + spaces_at(s, b_end), u2_end);
  if (u2 == 0.0) return std::nullopt;
  return BytePair{number(s, i, a_end) * u1, number(s, b, b_end) * u2};
}

// The leftmost byte pair in the line.
std::optional<BytePair> find_byte_pair(std::u32string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t run = digits_at(s, i);
    if (run == 0) {
      ++i;
      continue;
    }
    if (auto pair = byte_pair_at(s, i)) return pair;
    i += run;  // a later start inside the same run of digits meets the same continuation
  }
  return std::nullopt;
}

// The leftmost "NNN%" or "NNN.F%" with one to three digits before any fraction. Every start
// inside one run of digits meets the same continuation, so each run is looked at once, from
// its last three digits.
std::optional<double> find_percent(std::u32string_view s) {
  for (size_t run_start = 0; run_start < s.size();) {
    const size_t run = digits_at(s, run_start);
    if (run == 0) {
      ++run_start;
      continue;
    }
    const size_t end = run_start + run, i = end - std::min<size_t>(run, 3);
    run_start = end;
    if (end < s.size() && s[end] == U'.') {
      size_t f = digits_at(s, end + 1);
      if (f > 0 && end + 1 + f < s.size() && s[end + 1 + f] == U'%') return number(s, i, end + 1 + f);
    }
    if (end < s.size() && s[end] == U'%') return number(s, i, end);
  }
  return std::nullopt;
}

// The short id of a layer line ("<id>:" then white space and a listed status), or none.
std::optional<std::string> layer_line_id(std::u32string_view s) {
  size_t token = 0;
  while (token < s.size() && !text::is_space(s[token])) ++token;
  if (token < 2 || s[token - 1] != U':') return std::nullopt;
  size_t gap = spaces_at(s, token);
  if (gap == 0) return std::nullopt;
  std::u32string_view rest = s.substr(token + gap);
  for (auto status : kLayerStatuses)
    if (rest.substr(0, status.size()) == status) return text::to_utf8(s.substr(0, token - 1));
  return std::nullopt;
}

// 100 x done / total (total > 0), at most `cap`. Both beyond any float give no number; that
// counts as the cap.
double percent_of(double done, double total, double cap) {
  const double pct = 100.0 * done / total;
  return std::isnan(pct) ? cap : std::min(pct, cap);
}

}  // namespace

std::optional<double> pull_percent(std::string_view line) {
  std::u32string s = text::to_utf32(line);
  if (auto pct = find_percent(s)) return std::min(*pct, 100.0);
  auto pair = find_byte_pair(s);
  if (!pair || !(pair->total > 0)) return std::nullopt;
  return percent_of(pair->done, pair->total, 100.0);
}

LayerProgress::LayerProgress(std::optional<std::int64_t> layer_count, std::optional<std::int64_t> total_bytes,
                             std::set<std::string> layer_ids)
    : want_ids_(std::move(layer_ids)) {
  if (layer_count && *layer_count > 0) plan_layers_ = *layer_count;
  if (total_bytes && *total_bytes > 0) plan_bytes_ = static_cast<double>(*total_bytes);
}

LayerProgress::Id* LayerProgress::id(const std::string& name) {
  if (auto it = ids_.find(name); it != ids_.end()) return &it->second;
  if (want_ids_.empty() || !want_ids_.count(name)) {
    if (other_ids_ == kMaxOtherLayers) return nullptr;
    ++other_ids_;
  }
  return &ids_[name];
}

void LayerProgress::set(std::size_t entry, double done, double total) {
  Entry& e = entries_[entry];
  const auto count = [&](int sign) {
    if (!(e.total > 0)) return;
    known_ += sign;
    if (e.done < e.total) unfinished_ += sign;
  };
  count(-1);
  const auto resum = [&](std::vector<double>& sums, double Entry::*bytes) {
    for (std::size_t i = entry; i < entries_.size(); ++i) sums[i] = (i ? sums[i - 1] : 0.0) + entries_[i].*bytes;
  };
  if (done != e.done) {
    e.done = done;
    resum(done_sums_, &Entry::done);
  }
  if (total != e.total) {
    e.total = total;
    resum(total_sums_, &Entry::total);
  }
  count(+1);
}

std::optional<double> LayerProgress::feed(std::string_view line) {
  std::u32string s = text::to_utf32(line);
  auto name = layer_line_id(s);
  if (!name) {
    auto pct = pull_percent(line);
    if (!pct) return std::nullopt;
    shown_ = std::max(shown_, std::min(*pct, plan_bytes_ ? 100.0 : 99.0));
    return shown_;
  }
  Id* id = this->id(*name);
  if (id == nullptr) return percent();  // past the bound: nothing of it is kept
  if (auto pair = find_byte_pair(s)) {
    if (id->entry == kNoEntry) {
      id->entry = entries_.size();
      entries_.emplace_back();
      done_sums_.push_back(done_sums_.empty() ? 0.0 : done_sums_.back());
      total_sums_.push_back(total_sums_.empty() ? 0.0 : total_sums_.back());
    }
    const Entry& e = entries_[id->entry];
    set(id->entry, std::max(e.done, pair->done), std::max(e.total, pair->total));
  } else if (text::lower(line).find("complete") != std::string::npos) {
    if (id->entry != kNoEntry) set(id->entry, entries_[id->entry].total, entries_[id->entry].total);
    if (!id->finished && (want_ids_.empty() || want_ids_.count(*name))) ++finished_;
    id->finished = true;
  }
  return percent();
}

std::optional<double> LayerProgress::percent() {
  const double done_sum = done_sums_.empty() ? 0.0 : done_sums_.back();
  if (plan_bytes_) {
    shown_ = percent_of(done_sum, *plan_bytes_, 100.0);
    return shown_;
  }
  if (known_ <= 1 && unfinished_ == 0) return std::nullopt;
  const double ratio = percent_of(done_sum, total_sums_.back(), 99.0);
  shown_ = known_ > known_count_ ? ratio : std::max(shown_, ratio);
  known_count_ = known_;
  return shown_;
}

std::pair<std::int64_t, std::optional<std::int64_t>> LayerProgress::layers() const {
  std::int64_t n = finished_;
  if (plan_layers_) n = std::min(n, *plan_layers_);
  return {n, plan_layers_};
}

}  // namespace velmor::image_tools::detail
