/*
 * Turns a seed into a ChaCha key and computes the key-stream blocks that the noise draws are read
 * from. Two paths compute the same function: a scalar one on 16 words, and an SSE one that works
 * on four consecutive counters side by side. The stream uses the vector path; its constructor
 * derives the key, and refill writes four blocks into the buffer and moves the counter on. A
 * change to the constants, round order or word layout has to be made in both paths, and it changes
 * the samples a seed gives.
 */
#include "qiro/noise/chacha.h"

#include <immintrin.h>

namespace qiro::noise {
namespace {

// The ASCII constant read as little-endian words: 0x61707865 is stored as the bytes of "expa".
constexpr uint32_t kSigma[4] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};

// n must lie in 1..31, because a shift by 32 is undefined; the callers pass 16, 12, 8 and 7.
constexpr uint32_t rotl(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

constexpr void quarter_round(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d) {
  a += b; d ^= a; d = rotl(d, 16);
  c += d; b ^= c; b = rotl(b, 12);
  a += b; d ^= a; d = rotl(d, 8);
  c += d; b ^= c; b = rotl(b, 7);
}

// 32-bit lanes rotated left; 16 and 8 are byte shuffles.
inline __m128i rotl_v(__m128i v, int n) {
  return _mm_or_si128(_mm_slli_epi32(v, n), _mm_srli_epi32(v, 32 - n));
}
// Needs SSSE3. In each little-endian lane the two halves trade places, so 0x11223344 becomes
// 0x33441122.
inline __m128i rotl16_v(__m128i v) {
  const __m128i m = _mm_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13);
  return _mm_shuffle_epi8(v, m);
}
// The top byte of each lane moves to the bottom, so 0x11223344 becomes 0x22334411.
inline __m128i rotl8_v(__m128i v) {
  const __m128i m = _mm_setr_epi8(3, 0, 1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14);
  return _mm_shuffle_epi8(v, m);
}
inline void quarter_round_v(__m128i& a, __m128i& b, __m128i& c, __m128i& d) {
  a = _mm_add_epi32(a, b); d = rotl16_v(_mm_xor_si128(d, a));
  c = _mm_add_epi32(c, d); b = rotl_v(_mm_xor_si128(b, c), 12);
  a = _mm_add_epi32(a, b); d = rotl8_v(_mm_xor_si128(d, a));
  c = _mm_add_epi32(c, d); b = rotl_v(_mm_xor_si128(b, c), 7);
}

}  // namespace

// The state wraps modulo 2^64 and is advanced before each output, so the raw seed itself is never
// output.
ChaChaKey seed_to_key(uint64_t seed) {
  ChaChaKey key{};
  uint64_t state = seed;
  for (auto& word : key) {
    state = state * 6364136223846793005ULL + 11634580027462260723ULL;
    auto xorshifted = static_cast<uint32_t>(((state >> 18) ^ state) >> 27);
    auto rot = static_cast<unsigned>(state >> 59);
    // Rotates right by the top five state bits. The mask turns the left shift for rot 0 from an
    // undefined 32 into 0, which leaves the word unchanged.
    word = (xorshifted >> rot) | (xorshifted << ((32 - rot) & 31));
  }
  return key;
}

ChaChaBlock chacha_block(const ChaChaKey& key, uint64_t counter, uint64_t nonce, int rounds) {
  ChaChaBlock in{kSigma[0], kSigma[1], kSigma[2], kSigma[3],
                 key[0],    key[1],    key[2],    key[3],
                 key[4],    key[5],    key[6],    key[7],
                 static_cast<uint32_t>(counter), static_cast<uint32_t>(counter >> 32),
                 static_cast<uint32_t>(nonce),   static_cast<uint32_t>(nonce >> 32)};
  ChaChaBlock x = in;
  // Each pass does two rounds, first the four columns and then the four diagonals, so 12 rounds
  // take 6 passes. An odd count would be rounded up: 11 also gives 6 passes.
  for (int r = 0; r < rounds; r += 2) {
    quarter_round(x[0], x[4], x[8], x[12]);
    quarter_round(x[1], x[5], x[9], x[13]);
    quarter_round(x[2], x[6], x[10], x[14]);
    quarter_round(x[3], x[7], x[11], x[15]);
    quarter_round(x[0], x[5], x[10], x[15]);
    quarter_round(x[1], x[6], x[11], x[12]);
    quarter_round(x[2], x[7], x[8], x[13]);
    quarter_round(x[3], x[4], x[9], x[14]);
  }
  // Without this addition the rounds could be run backwards from the output to the input state,
  // which is why `in` is kept unmodified.
  for (int i = 0; i < 16; ++i) x[i] += in[i];
  return x;
}

// Lane j of every vector belongs to block counter + j; the 16 state words
// are kept in 16 vectors and transposed back to block order at the end.
void chacha_blocks4(const ChaChaKey& key, uint64_t counter, uint64_t nonce, int rounds,
                    uint32_t out[64]) {
  __m128i in[16];
  for (int i = 0; i < 4; ++i) in[i] = _mm_set1_epi32(static_cast<int>(kSigma[i]));
  for (int i = 0; i < 8; ++i) in[4 + i] = _mm_set1_epi32(static_cast<int>(key[i]));
  uint32_t lo[4], hi[4];
  for (int j = 0; j < 4; ++j) {
    // The addition is done in 64 bits before the split so that a carry reaches the high word. From
    // counter 0xFFFFFFFF, lane 0 gets low 0xFFFFFFFF and high 0, and lane 1 gets low 0 and high 1.
    uint64_t c = counter + static_cast<uint64_t>(j);
    lo[j] = static_cast<uint32_t>(c);
    hi[j] = static_cast<uint32_t>(c >> 32);
  }
  in[12] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(lo));
  in[13] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(hi));
  in[14] = _mm_set1_epi32(static_cast<int>(static_cast<uint32_t>(nonce)));
  in[15] = _mm_set1_epi32(static_cast<int>(static_cast<uint32_t>(nonce >> 32)));

  __m128i x[16];
  for (int i = 0; i < 16; ++i) x[i] = in[i];
  for (int r = 0; r < rounds; r += 2) {
    quarter_round_v(x[0], x[4], x[8], x[12]);
    quarter_round_v(x[1], x[5], x[9], x[13]);
    quarter_round_v(x[2], x[6], x[10], x[14]);
    quarter_round_v(x[3], x[7], x[11], x[15]);
    quarter_round_v(x[0], x[5], x[10], x[15]);
    quarter_round_v(x[1], x[6], x[11], x[12]);
    quarter_round_v(x[2], x[7], x[8], x[13]);
    quarter_round_v(x[3], x[4], x[9], x[14]);
  }
  for (int i = 0; i < 16; i += 4) {
    __m128i a = _mm_add_epi32(x[i], in[i]);
    __m128i b = _mm_add_epi32(x[i + 1], in[i + 1]);
    __m128i c = _mm_add_epi32(x[i + 2], in[i + 2]);
    __m128i d = _mm_add_epi32(x[i + 3], in[i + 3]);
    // 4x4 transpose: row j becomes words i..i+3 of block j.
    __m128i ab_lo = _mm_unpacklo_epi32(a, b), ab_hi = _mm_unpackhi_epi32(a, b);
    __m128i cd_lo = _mm_unpacklo_epi32(c, d), cd_hi = _mm_unpackhi_epi32(c, d);
    // ab_lo holds a0 b0 a1 b1 and cd_lo holds c0 d0 c1 d1, so joining their low halves gives a0 b0
    // c0 d0, four consecutive words of block 0.
    __m128i r0 = _mm_unpacklo_epi64(ab_lo, cd_lo), r1 = _mm_unpackhi_epi64(ab_lo, cd_lo);
    __m128i r2 = _mm_unpacklo_epi64(ab_hi, cd_hi), r3 = _mm_unpackhi_epi64(ab_hi, cd_hi);
    // Block j starts at out + 16 * j: with i = 4, the row of block 2 lands in out[36..39]. The
    // unaligned store lets `out` have plain uint32_t alignment.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 0 * 16 + i), r0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 1 * 16 + i), r1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * 16 + i), r2);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 3 * 16 + i), r3);
  }
}

// No block is computed here: index_ starts at 64, so the first next_u64 triggers the refill.
ChaChaStream::ChaChaStream(uint64_t seed) : key_(seed_to_key(seed)) {}

// One refill serves 32 draws of two words each. The counter must advance by exactly the four
// blocks written, or the stream would repeat or skip blocks.
void ChaChaStream::refill() {
  chacha_blocks4(key_, counter_, 0, 12, buffer_);
  counter_ += 4;
  index_ = 0;
}

}  // namespace qiro::noise
