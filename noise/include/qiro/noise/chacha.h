#pragma once
// The ChaCha stream generator behind the seeded noise: a 64-bit seed becomes
// a 256-bit key through PCG32, and the key drives a ChaCha key stream (64-bit
// block counter from 0, 64-bit nonce 0) read 64 bits at a time.

#include <array>
#include <cstdint>

namespace qiro::noise {

using ChaChaKey = std::array<uint32_t, 8>;
using ChaChaBlock = std::array<uint32_t, 16>;

// The eight key words a seed expands to (PCG32 with XSH-RR output).
ChaChaKey seed_to_key(uint64_t seed);

// One ChaCha block: the state "expand 32-byte k", the key, the counter in
// words 12-13 and the nonce in words 14-15, after `rounds` rounds (an even
// number) plus the input state. Scalar reference of every block path.
ChaChaBlock chacha_block(const ChaChaKey& key, uint64_t counter, uint64_t nonce, int rounds);

// Four consecutive blocks (counters counter .. counter + 3) into `out`, in
// counter order. Uses the vector unit; equals four calls of chacha_block.
void chacha_blocks4(const ChaChaKey& key, uint64_t counter, uint64_t nonce, int rounds,
                    uint32_t out[64]);

// The generator of the seeded noise: ChaCha with 12 rounds, refilled four
// blocks at a time. Not thread-safe; cheap to create.
class ChaChaStream {
 public:
  explicit ChaChaStream(uint64_t seed);

  // The next 8 key-stream bytes as a little-endian integer.
  uint64_t next_u64() {
    if (index_ >= 64) refill();
    uint64_t lo = buffer_[index_];
    uint64_t hi = buffer_[index_ + 1];
    index_ += 2;
    return lo | (hi << 32);
  }

 private:
  void refill();

  ChaChaKey key_;
  uint64_t counter_ = 0;
  uint32_t buffer_[64] = {};
  unsigned index_ = 64;
};

}  // namespace qiro::noise
