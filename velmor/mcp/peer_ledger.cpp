/*
 * Keeps the ledger's counts through its holds. A ByteHold adds to and subtracts from one shared
 * atomic byte count, and a ConnectionSlot counts one connection of its kind for its lifetime. take
 * reserves with a compare-exchange, so concurrent takers never pass the limit together. count and
 * split add whatever the limit.
 */
#include "velmor/mcp/peer_ledger.hpp"

#include <algorithm>
#include <utility>

namespace velmor::mcp {

ByteHold::ByteHold(ByteHold&& other) noexcept
    : ledger_(std::exchange(other.ledger_, nullptr)), held_(std::exchange(other.held_, 0)) {}

ByteHold& ByteHold::operator=(ByteHold&& other) noexcept {
  if (this != &other) {
    release();
    ledger_ = std::exchange(other.ledger_, nullptr);
    held_ = std::exchange(other.held_, 0);
  }
  return *this;
}

Room ByteHold::take(std::size_t n) {
  const std::size_t limit = ledger_->byte_limit_;
  // This hold alone would pass the limit: with limit 100, held 60 and n 50, the answer is never.
  if (n > limit - held_) return Room::never;
  std::size_t used = ledger_->bytes_.load();
  do {
    // A failed exchange reloads `used`, so the limit is checked again against the latest count.
    if (used > limit - n) return Room::busy;
  } while (!ledger_->bytes_.compare_exchange_weak(used, used + n));
  held_ += n;
  return Room::granted;
}

void ByteHold::count(std::size_t n) {
  ledger_->bytes_.fetch_add(n);
  held_ += n;
}

ByteHold ByteHold::split(std::size_t n) {
  ByteHold part(*ledger_);
  // Held 30 with n 50: all 30 pass to the part, 20 are counted anew, and this hold is left with 0.
  const std::size_t passed = std::min(n, held_);
  held_ -= passed;
  part.held_ = passed;
  part.count(n - passed);
  return part;
}

void ByteHold::release() {
  if (ledger_) ledger_->bytes_.fetch_sub(held_);
  // Zeroed so that a second release, or the destructor, gives nothing back twice.
  held_ = 0;
}

ConnectionSlot::ConnectionSlot(PeerLedger& ledger, Kind kind) : ledger_(ledger), kind_(kind) {
  ledger_.slots_[PeerLedger::index(kind_)].fetch_add(1);
}

ConnectionSlot::~ConnectionSlot() { ledger_.slots_[PeerLedger::index(kind_)].fetch_sub(1); }

Room PeerLedger::room_for(std::size_t n) const {
  if (n > byte_limit_) return Room::never;
  const std::size_t used = bytes_.load();  // past the limit while answers are counted beyond it
  // The `used > byte_limit_` test comes first, so `byte_limit_ - used` cannot wrap.
  return used > byte_limit_ || n > byte_limit_ - used ? Room::busy : Room::granted;
}

}  // namespace velmor::mcp
