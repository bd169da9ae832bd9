/*
 * Checks the noise generator layer by layer, from the ChaCha blocks at the bottom to normalized
 * Student t samples at the top. Blocks are compared with libsodium and with each other. Keys,
 * draws, ziggurat tables and samples are compared with text fixtures found under
 * QIRO_NOISE_FIXTURES, mostly as bit patterns so that no rounding is forgiven. Statistical checks
 * then test the samplers against known means and variances, without any fixture. Each test builds
 * its own seeded generators, so tests can run in any order.
 */
#include <sodium.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qiro/noise/noise.h"
#include "qiro/testing/stats.h"

namespace qiro::noise {
namespace {

std::string fixture(const std::string& name) { return std::string(QIRO_NOISE_FIXTURES) + "/" + name; }

// std::stoull throws on text that does not start with a number, so a missing word in a fixture
// fails the test instead of comparing as zero.
uint64_t hex64(const std::string& s) { return std::stoull(s, nullptr, 16); }
double from_bits(const std::string& s) { return std::bit_cast<double>(hex64(s)); }

// The key and counter of a libsodium call, as the words of our block.
ChaChaKey key_words(const unsigned char key[32]) {
  ChaChaKey k;
  // The copy keeps the host's byte order, while ChaCha reads key bytes as little-endian words, so
  // the comparison with libsodium relies on a little-endian host.
  std::memcpy(k.data(), key, 32);
  return k;
}

TEST(ChaCha, BlockAtTwentyRoundsEqualsLibsodiumStream) {
  // sodium_init returns 1 when the library is already initialized, which is also a success.
  ASSERT_GE(sodium_init(), 0);
  std::mt19937_64 gen(7);
  struct Case { uint64_t counter; uint64_t nonce; };
  // Counters that carry from word 12 into word 13 and nonces of both halves.
  const Case cases[] = {{0, 0}, {1, 0}, {0xFFFFFFFEull, 0x0123456789ABCDEFull},
                        {0xFFFFFFFFFFFFFFF0ull, 1}, {12345, 0xFFFFFFFF00000000ull}};
  for (const Case& c : cases) {
    unsigned char key[32];
    for (auto& b : key) b = static_cast<unsigned char>(gen());
    unsigned char nonce[8];
    // Lowest byte first: 0x0123456789ABCDEF becomes EF, CD, AB and so on.
    for (int i = 0; i < 8; ++i) nonce[i] = static_cast<unsigned char>(c.nonce >> (8 * i));
    // Six blocks from counter 0xFFFFFFFE reach 0x100000000 at b = 2, which exercises the carry.
    constexpr int kBlocks = 6;
    std::vector<unsigned char> zeros(64 * kBlocks, 0), expected(64 * kBlocks);
    // XOR with zeros leaves the bare key stream, and the explicit start counter lets the run begin
    // at any block.
    ASSERT_EQ(crypto_stream_chacha20_xor_ic(expected.data(), zeros.data(), zeros.size(), nonce,
                                            c.counter, key), 0);
    for (int b = 0; b < kBlocks; ++b) {
      ChaChaBlock block = chacha_block(key_words(key), c.counter + b, c.nonce, 20);
      EXPECT_EQ(std::memcmp(block.data(), expected.data() + 64 * b, 64), 0)
          << "counter " << c.counter + b;
    }
  }
}

TEST(ChaCha, VectorBlocksEqualScalarBlocks) {
  std::mt19937_64 gen(11);
  for (int rounds : {8, 12, 20}) {
    // The four blocks from 0xFFFFFFFD carry in the last lane only (0x100000000), so a carry
    // applied to all lanes alike would show. From 0xFFFFFFFFFFFFFFFE the 64-bit counter itself
    // wraps, giving blocks ...FE, ...FF, 0 and 1.
    for (uint64_t counter : {0ull, 4ull, 0xFFFFFFFDull, 0xFFFFFFFFFFFFFFFEull}) {
      ChaChaKey key;
      for (auto& w : key) w = static_cast<uint32_t>(gen());
      uint64_t nonce = gen();
      uint32_t out[64];
      chacha_blocks4(key, counter, nonce, rounds, out);
      for (int b = 0; b < 4; ++b) {
        ChaChaBlock ref = chacha_block(key, counter + b, nonce, rounds);
        EXPECT_EQ(std::memcmp(ref.data(), out + 16 * b, 64), 0) << rounds << " " << counter;
      }
    }
  }
}

TEST(ChaCha, SeedKeysAndDrawsMatchReference) {
  std::ifstream in(fixture("stream.txt"));
  ASSERT_TRUE(in) << fixture("stream.txt");
  std::string line;
  uint64_t seed = 0;
  int seeds = 0;
  // A "seed" line sets the seed that the "key" and "draws" lines after it use, so the order of
  // lines matters. Lines with other tags are skipped.
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string tag;
    words >> tag;
    if (tag == "seed") {
      words >> seed;
      ++seeds;
    } else if (tag == "key") {
      ChaChaKey key = seed_to_key(seed);
      for (uint32_t w : key) {
        std::string hex;
        words >> hex;
        EXPECT_EQ(w, hex64(hex)) << "seed " << seed;
      }
    } else if (tag == "draws") {
      // A new stream for each line, so the listed draws are the first ones after seeding.
      ChaChaStream rng(seed);
      std::string hex;
      int n = 0;
      while (words >> hex) {
        EXPECT_EQ(rng.next_u64(), hex64(hex)) << "seed " << seed << " draw " << n;
        ++n;
      }
      // The loop accepts a line of any length, so this count is what catches a truncated one.
      EXPECT_EQ(n, 40);
    }
  }
  EXPECT_EQ(seeds, 5);
}

TEST(Draws, ConversionsAtTheEndsOfTheRange) {
  EXPECT_EQ(open01(0), std::ldexp(1.0, -53));
  EXPECT_EQ(unit(0), 0.0);
  EXPECT_EQ(symmetric(0), -1.0);
  const uint64_t all = ~0ull;
  EXPECT_EQ(open01(all), 1.0 - std::ldexp(1.0, -53));
  EXPECT_EQ(unit(all), 1.0 - std::ldexp(1.0, -53));
  // The top 52 bits are 2^52 - 1; less 2^51 that leaves 2^51 - 1, and times 2^-51 it is 1 - 2^-51.
  // Unlike -1, the value 1 is not reached.
  EXPECT_EQ(symmetric(all), 1.0 - std::ldexp(1.0, -51));
  // The exact forms: ((b >> 12) * 2 + 1) * 2^-53 and ((b >> 12) - 2^51) * 2^-51.
  const uint64_t b = 0x0123456789ABCDEFull;
  EXPECT_EQ(open01(b), std::ldexp(static_cast<double>((b >> 12) * 2 + 1), -53));
  // The cast to a signed type must come before the subtraction: here b >> 12 is below 2^51, and an
  // unsigned difference would wrap to a huge positive number.
  EXPECT_EQ(symmetric(b), std::ldexp(static_cast<double>(static_cast<int64_t>(b >> 12) -
                                                         (int64_t{1} << 51)), -51));
  EXPECT_EQ(unit(b), std::ldexp(static_cast<double>(b >> 11), -53));
}

TEST(Ziggurat, TablesMatchReferenceAndKnownEntries) {
  std::ifstream in(fixture("ziggurat.txt"));
  ASSERT_TRUE(in);
  std::map<std::string, const double*> tables = {
      {"xn", normal_tables().x}, {"fn", normal_tables().f},
      {"xe", exponential_tables().x}, {"fe", exponential_tables().f}};
  std::string line;
  int seen = 0;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string name;
    words >> name;
    // This check also keeps tables[name] below from inserting a null pointer for an unknown name.
    if (!tables.count(name)) continue;
    ++seen;
    std::string hex;
    for (int i = 0; i < 257; ++i) {
      // Stops at a short line; otherwise the previous word would be compared again.
      ASSERT_TRUE(words >> hex);
      EXPECT_EQ(tables[name][i], from_bits(hex)) << name << "[" << i << "]";
    }
  }
  EXPECT_EQ(seen, 4);
  const auto& n = normal_tables();
  const auto& e = exponential_tables();
  EXPECT_EQ(n.x[0], 3.91075795953709);
  EXPECT_EQ(n.x[1], 3.654152885361009);
  EXPECT_EQ(n.x[255], 0.2152418959132738);
  EXPECT_EQ(n.x[256], 0.0);
  // The literal has 18 decimals, so its own rounding can exceed the spacing of doubles at this
  // size and exact equality would be too strict.
  EXPECT_NEAR(n.f[0], 0.000477467764586655, 1e-18);
  EXPECT_EQ(n.f[1], 0.001260285930498598);
  EXPECT_EQ(n.f[255], 0.9771017012827313);
  EXPECT_EQ(n.f[256], 1.0);
  EXPECT_EQ(e.x[0], 8.697117470131053);
  EXPECT_EQ(e.x[1], 7.69711747013105);
  EXPECT_EQ(e.x[255], 0.06385216381500157);
  EXPECT_NEAR(e.f[0], 0.000167066692307963, 1e-18);
  EXPECT_NEAR(e.f[1], 0.000454134353841497, 1e-18);
  EXPECT_EQ(e.f[255], 0.9381436808621765);
}

struct Case {
  uint64_t seed;
  double dof;
  uint64_t count;
  std::vector<uint64_t> bits;
};

// A "case" line opens a case and the hex words on later lines go to the latest one, so no data may
// precede the first "case" line. A file that cannot be opened gives an empty list, which the
// caller's count check catches.
std::vector<Case> read_cases() {
  std::ifstream in(fixture("student_t.txt"));
  std::vector<Case> cases;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    if (line.rfind("case ", 0) == 0) {
      std::string tag;
      Case c;
      words >> tag >> c.seed >> c.dof >> c.count;
      cases.push_back(c);
      continue;
    }
    std::string hex;
    while (words >> hex) cases.back().bits.push_back(hex64(hex));
  }
  return cases;
}

TEST(StudentT, EqualsIndependentReferenceBitForBit) {
  std::vector<Case> cases = read_cases();
  ASSERT_EQ(cases.size(), 35u);
  for (const Case& c : cases) {
    // The three sizes only count the samples.
    auto got = student_t_noise(c.count / 10, 5, 2, c.dof, c.seed);
    ASSERT_TRUE(got) << got.error();
    // count / 10 * 5 * 2 equals count only for multiples of 10; a case with another count would
    // come out short.
    ASSERT_EQ(got->size(), c.bits.size());
    for (size_t i = 0; i < c.bits.size(); ++i) {
      ASSERT_EQ(std::bit_cast<uint64_t>((*got)[i]), c.bits[i])
          << "seed " << c.seed << " dof " << c.dof << " sample " << i << " = " << (*got)[i];
    }
  }
}

TEST(StudentT, NormalizedListEqualsReference) {
  auto values = student_t_noise(600, 1, 1, 11.0, 42);
  ASSERT_TRUE(values);
  std::vector<double> got = normalize_noise(*values, 0.75, -0.25);
  std::ifstream in(fixture("normalized.txt"));
  std::string line, hex;
  // The first line is a header and is dropped.
  std::getline(in, line);
  size_t i = 0;
  while (in >> hex) {
    // Must stay an assertion that ends the test, since the next line indexes with i.
    ASSERT_LT(i, got.size());
    EXPECT_EQ(std::bit_cast<uint64_t>(got[i]), hex64(hex)) << i;
    ++i;
  }
  EXPECT_EQ(i, got.size());
}

TEST(StudentT, RefusesBadDegreesOfFreedomAndSizes) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // NaN compares false with everything, so a plain "dof <= 0" test would let it through.
  for (double dof : {0.0, -1.0, -0.0, nan, std::numeric_limits<double>::infinity()}) {
    auto r = student_t_noise(2, 2, 2, dof, 1);
    ASSERT_FALSE(r) << dof;
    EXPECT_NE(r.error().find("degrees of freedom"), std::string::npos) << r.error();
  }
  // The product is 2^65, which wraps to 0 in 64 bits and would pass for the valid empty request
  // below.
  EXPECT_FALSE(student_t_noise(1ull << 32, 1ull << 32, 2, 3.0, 1));
  EXPECT_FALSE(student_t_noise(1ull << 40, 1ull << 20, 1, 3.0, 1));  // too large to reserve
  auto empty = student_t_noise(0, 64, 64, 11.0, 1);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // Tiny degrees of freedom give very heavy tails: everything is clamped to
  // [-5, 5] and nothing is NaN.
  auto heavy = student_t_noise(4000, 1, 1, 0.2, 9);
  ASSERT_TRUE(heavy);
  int at_bound = 0;
  for (double v : *heavy) {
    ASSERT_TRUE(v >= -5.0 && v <= 5.0) << v;
    at_bound += (v == 5.0 || v == -5.0);
  }
  EXPECT_GT(at_bound, 100);
}

TEST(StudentT, SeedsAndCallsAreIndependent) {
  auto a = student_t_noise(64, 4, 1, 11.0, 5);
  // Both shapes hold 256 samples, so equal seeds must give equal lists, with no state left over
  // from the call before.
  auto b = student_t_noise(16, 16, 1, 11.0, 5);
  auto c = student_t_noise(64, 4, 1, 11.0, 6);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(*a, *b);
  size_t same = 0;
  for (size_t i = 0; i < a->size(); ++i) same += (*a)[i] == (*c)[i];
  // Leaves room for two chance matches, such as samples clamped to the same bound.
  EXPECT_LT(same, 3u);
}

// Moments over many draws catch a misread recipe that a self-made reference
// would share: every sampler must have its textbook mean and variance.
TEST(Samplers, MomentsMatchTheirDistributions) {
  constexpr int kN = 200000;
  // Mean and variance of kN draws.
  auto moments = [](auto draw) {
    std::vector<double> draws(kN);
    for (double& v : draws) v = draw();
    const auto [mean, sd] = test::moments(draws);
    return std::pair{mean, sd * sd};
  };
  // One stream feeds all the samplers in turn, so adding or reordering checks changes the draws of
  // those after it. The tolerances are several standard errors wide: the normal mean has 1 /
  // sqrt(200000), about 0.0022, against 0.01.
  ChaChaStream rng(3);
  auto [nm, nv] = moments([&] { return standard_normal(rng); });
  EXPECT_NEAR(nm, 0.0, 0.01);
  EXPECT_NEAR(nv, 1.0, 0.015);
  auto [em, ev] = moments([&] { return standard_exponential(rng); });
  EXPECT_NEAR(em, 1.0, 0.01);
  EXPECT_NEAR(ev, 1.0, 0.03);
  for (double dof : {0.6, 1.0, 1.5, 2.0, 3.0, 8.0, 11.0}) {
    auto chi = ChiSquare::create(dof);
    ASSERT_TRUE(chi);
    auto [cm, cv] = moments([&] { return chi->sample(rng); });
    EXPECT_NEAR(cm, dof, 0.02 * dof + 0.01) << dof;
    EXPECT_NEAR(cv, 2 * dof, 0.05 * 2 * dof) << dof;
  }
  // The variance dof / (dof - 2) is finite only above 2, and its estimate settles well only above
  // 4, where the fourth moment exists. For 8 it is 1.333.
  for (double dof : {8.0, 11.0}) {
    auto t = StudentT::create(dof);
    ASSERT_TRUE(t);
    auto [tm, tv] = moments([&] { return t->sample(rng); });
    EXPECT_NEAR(tm, 0.0, 0.01);
    EXPECT_NEAR(tv, dof / (dof - 2), 0.04) << dof;
  }
}

TEST(NormalizeNoise, MomentsEdgeCasesAndFlatInput) {
  EXPECT_TRUE(normalize_noise({}, 2.0, 1.0).empty());
  // No spread: the values come back unchanged instead of NaN.
  std::vector<double> one{3.5};
  EXPECT_EQ(normalize_noise(one, 2.0, 1.0), one);
  std::vector<double> flat(5, -1.25);
  EXPECT_EQ(normalize_noise(flat, 2.0, 1.0), flat);
  std::vector<double> v{1, 2, 3, 4};
  std::vector<double> z = normalize_noise(v, 1.0, 0.0);
  // The squared deviations from 2.5 add up to 5, and 5 / 4 = 1.25: the divisor is n, not n - 1.
  const double sd = std::sqrt(1.25);
  EXPECT_EQ(z[0], -1.5 / sd);
  EXPECT_EQ(z[3], 1.5 / sd);
  auto values = student_t_noise(100, 100, 1, 8.0, 77);
  ASSERT_TRUE(values);
  // The target deviation comes before the target mean.
  auto out = normalize_noise(*values, 2.0, 0.5);
  double s = 0, s2 = 0;
  for (double x : out) s += x;
  double mean = s / out.size();
  for (double x : out) s2 += (x - mean) * (x - mean);
  EXPECT_NEAR(mean, 0.5, 1e-12);
  EXPECT_NEAR(std::sqrt(s2 / out.size()), 2.0, 1e-12);
}

}  // namespace
}  // namespace qiro::noise
