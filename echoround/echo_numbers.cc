#include "echoround/echo_numbers.h"

#include <sys/random.h>

#include <cerrno>

#include "echoround/platform/mutex.h"
#include "echoround/platform/thread_annotations.h"

namespace echoround::internal {
namespace {

// The process-wide generator of echo identifiers and sequence numbers, with its own lock
// (which nests inside a Pinger's mu).
struct EchoNumberSource {
  platform::Mutex mu;
  std::mt19937_64 engine GUARDED_BY(mu);
};

EchoNumberSource& echoNumbers() {
  static EchoNumberSource* source = new EchoNumberSource;  // lives for the whole process
  return *source;
}

}  // namespace

void seedEchoNumbers(std::int64_t seed) {
  EchoNumberSource& s = echoNumbers();
  platform::MutexLock lock(&s.mu);
  s.engine.seed(static_cast<std::uint64_t>(seed));
}

std::int64_t drawEchoNumber() {
  EchoNumberSource& s = echoNumbers();
  platform::MutexLock lock(&s.mu);
  return drawEchoNumberFrom(s.engine);
}

void drawEchoNumbers(std::int64_t* first, std::int64_t* second) {
  EchoNumberSource& s = echoNumbers();
  platform::MutexLock lock(&s.mu);
  *first = drawEchoNumberFrom(s.engine);
  *second = drawEchoNumberFrom(s.engine);
}

CycleSecret drawCycleSecret() {
  CycleSecret key{};
  auto* bytes = reinterpret_cast<std::uint8_t*>(key.data());
  std::size_t got = 0;
  while (got < sizeof key) {
    const ssize_t n = getrandom(bytes + got, sizeof key - got, GRND_NONBLOCK);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      break;
    }
  }
  if (got < sizeof key) {
    // Before the kernel's pool is ready (early at boot) or without getrandom: the C++
    // library's own source of random numbers.
    std::random_device rd;
    for (std::uint64_t& k : key) k = (std::uint64_t{rd()} << 32) ^ rd();
  }
  return key;
}

namespace {

constexpr std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  std::uint64_t v0, v1, v2, v3;
  // One add-rotate-xor step of a round: |a| takes in |b|, then |b|, rotated by |bits|,
  // takes in the new |a|.
  static void mix(std::uint64_t& a, std::uint64_t& b, int bits) {
    a += b;
    b = rotl(b, bits);
    b ^= a;
  }
  void round() {
    mix(v0, v1, 13);
    v0 = rotl(v0, 32);
    mix(v2, v3, 16);
    mix(v0, v3, 21);
    mix(v2, v1, 17);
    v2 = rotl(v2, 32);
  }
  void absorb(std::uint64_t m) {
    v3 ^= m;
    round();
    round();
    v0 ^= m;
  }
};

// The little-endian 64-bit word of the |n| (at most 8) bytes at |p|.
std::uint64_t wordOf(const std::uint8_t* p, std::size_t n) {
  std::uint64_t w = 0;
  for (std::size_t i = 0; i < n; ++i) w |= std::uint64_t{p[i]} << (8 * i);
  return w;
}

}  // namespace

std::uint64_t sipHash24(const CycleSecret& key, std::span<const std::uint8_t> data) {
  SipState s{key[0] ^ 0x736f6d6570736575ULL, key[1] ^ 0x646f72616e646f6dULL,
             key[0] ^ 0x6c7967656e657261ULL, key[1] ^ 0x7465646279746573ULL};
  const std::size_t whole = data.size() / 8 * 8;
  for (std::size_t i = 0; i < whole; i += 8) s.absorb(wordOf(data.data() + i, 8));
  s.absorb(wordOf(data.data() + whole, data.size() - whole) |
           (std::uint64_t{data.size() & 0xff} << 56));
  s.v2 ^= 0xff;
  for (int i = 0; i < 4; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

CycleSecret cycleSecretOf(const CycleSecret& key, std::uint64_t cycle) {
  CycleSecret out{};
  for (std::uint64_t half = 0; half < out.size(); ++half) {
    // One word for each half of each cycle: a Pinger runs far fewer than 2^63 cycles.
    const std::uint64_t word = cycle << 1 | half;
    out[half] = sipHash24(key, std::span(reinterpret_cast<const std::uint8_t*>(&word), sizeof word));
  }
  return out;
}

}  // namespace echoround::internal
