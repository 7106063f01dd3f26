/*
 * Rate limits for clients. MessageBudget delays messages past a rate and never refuses them.
 * JoinGate charges each join attempt against the connection's own window and, unless the network
 * is exempt, against two counters for the network, each picked by a seeded hash. charge checks the
 * connection first, then open on the network's slots, and charges both when it lets the attempt
 * through; refund gives one unit back. open and chargeFailure serve lookups that are charged only
 * when they fail.
 */
#include "budgets.h"

#include <algorithm>
#include <bit>

#include "random.h"

namespace khv::server {

// Filled from secureRandom; each JoinGate row gets its own seed, so a network's slot depends on
// secret values.
std::uint64_t randomSeed() {
  std::uint64_t seed = 0;
  secureRandom({reinterpret_cast<unsigned char*>(&seed), sizeof seed});
  return seed;
}

namespace {

std::uint64_t mix(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

}  // namespace

std::uint64_t networkHash(const Network& network, std::uint64_t seed) {
  // The seed goes in with the high half and, rotated by 57 bits, with the low half, so the two
  // rows with their own seeds each place a network by their own hash.
  return mix(mix(network.high() ^ seed) ^ network.low() ^ (seed >> 7 | seed << 57));
}

std::chrono::steady_clock::duration MessageBudget::take(SteadyTime now) {
  using namespace std::chrono;
  // With kRate 200 and kBurst 400, the step is 5 ms and the burst is 2 s.
  const auto step = duration_cast<steady_clock::duration>(duration<double>(1.0 / kRate));
  const auto burst = duration_cast<steady_clock::duration>(duration<double>(kBurst / kRate));
  // Clamping to now minus the burst caps the stored credit at 400 messages. After a quiet spell,
  // the 400th message at one instant leaves at_ equal to now and waits zero; the 401st waits 5 ms.
  at_ = std::max(at_, now - burst) + step;
  return at_ > now ? at_ - now : steady_clock::duration::zero();
}

JoinGate::JoinGate(std::size_t slots_per_row)
    : base_(std::chrono::steady_clock::now()), mask_(std::bit_ceil(slots_per_row) - 1), seeds_{randomSeed(), randomSeed()} {
  for (auto& row : rows_) row.resize(mask_ + 1);
}

std::uint32_t JoinGate::seconds(SteadyTime now) const {
  // From 1, so a slot's zero stamps mean "never".
  return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(now - base_).count() + 1);
}

JoinGate::Slot& JoinGate::slot(int row, const Network& network) {
  return rows_[row][networkHash(network, seeds_[row]) & mask_];
}

bool JoinGate::slotOpen(Slot& s, std::uint32_t now) {
  if (now < s.shut_until) return false;
  if (s.used > 0 && now - s.since >= kWindow.count()) s.used = 0;
  return s.used < kBudget;
}

void JoinGate::shut(Slot& s, std::uint32_t now) {
  if (now < s.shut_until) return;
  // A shut within 3660 s of the previous one adds a strike, up to 12; otherwise the strikes
  // restart at 1.
  const bool again = s.last_shut != 0 && now - s.last_shut <= (kMaxShut + kWindow).count();
  s.strikes = again ? static_cast<std::uint8_t>(std::min(s.strikes + 1, 12)) : 1;
  s.last_shut = now;
  // The shut time doubles per strike from 60 s and is capped at 3600: 60, 120, 240, 480, 960,
  // 1920, then 3600. It counts from the start of the window, not from now.
  const std::int64_t lasting = std::min<std::int64_t>(kWindow.count() << (s.strikes - 1), kMaxShut.count());
  s.shut_until = static_cast<std::uint32_t>(s.since + lasting);
}

bool JoinGate::open(const Network& network, SteadyTime at) {
  const std::uint32_t now = seconds(at);
  Slot& a = slot(0, network);
  Slot& b = slot(1, network);
  if (slotOpen(a, now) || slotOpen(b, now)) return true;
  // Both used up: the refusal is what shuts them, each by its own count of times.
  shut(a, now);
  shut(b, now);
  return false;
}

void JoinGate::chargeFailure(const Network& network, SteadyTime at) {
  const std::uint32_t now = seconds(at);
  for (int row = 0; row < 2; ++row) {
    Slot& s = slot(row, network);
    slotOpen(s, now);  // starts a new window when the last one is over
    if (s.used == 0) s.since = now;
    // Saturates at 65535 instead of wrapping to zero.
    if (s.used < 0xffff) ++s.used;
  }
}

JoinGate::Verdict JoinGate::charge(const Network& network, bool exempt, Connection& c, SteadyTime now) {
  if (c.used > 0 && now - c.since >= kWindow) c.used = 0;
  bool go = c.used < kBudget;
  if (go && !exempt) go = open(network, now);
  if (!go) {
    ++c.refused;
    // Holds are 250, 500, 1000, then 2000 ms for every later refusal; the fifth refusal also
    // closes the connection.
    return {false, std::chrono::milliseconds(250 << std::min(c.refused - 1, 3)), c.refused >= kRefusalsBeforeClose};
  }
  // Both budgets are charged before the code is looked at; refund gives the unit back when the
  // client is seated.
  if (c.used++ == 0) c.since = now;
  if (!exempt) chargeFailure(network, now);
  return {};
}

void JoinGate::refund(const Network& network, bool exempt, Connection& c) {
  if (c.used > 0) --c.used;
  if (exempt) return;
  for (int row = 0; row < 2; ++row) {
    Slot& s = slot(row, network);
    if (s.used > 0) --s.used;
  }
}

}  // namespace khv::server
