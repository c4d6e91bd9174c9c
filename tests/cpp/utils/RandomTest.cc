/*
 * Runs the engine, draws and shuffles in step with their standard library counterparts from equal
 * seeds, so an engine output used too many or too few shows in the values that follow. Hex ids are
 * held to the opposite: they must differ even after equal seeding. setSeed acts on an engine the
 * tests do not own, so those reading it seed it first, while the others make their own.
 */
#include <velmora/utils/Random.h>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace velmora {
namespace {

TEST(Random, GlobalEngineIsStandardMt19937) {
  // 2000 draws go through the engine's 624-word state three times, so its regeneration is compared
  // as well as its seeding.
  for (uint32_t seed : {0u, 1u, 4294967295u}) {
    setSeed(seed);
    std::mt19937 reference(seed);
    for (int i = 0; i < 2000; i++) {
      ASSERT_EQ(randomEngineDraw(), reference());
    }
  }
  // The 10000th output for the default seed is fixed by the standard.
  Mt19937 gen;
  uint32_t v = 0;
  for (int i = 0; i < 10000; i++) v = gen();
  EXPECT_EQ(v, 4123659995u);
}

TEST(Random, SetSeedRestartsTheSequence) {
  setSeed(7);
  uint32_t a = randomEngineDraw();
  // With this extra draw, a setSeed that did nothing would give the third output below, not the
  // first.
  randomEngineDraw();
  setSeed(7);
  EXPECT_EQ(randomEngineDraw(), a);
}

TEST(Random, HexIdsAreNotSeeded) {
  setSeed(3);
  auto a = generateRandomHexId(16);
  setSeed(3);
  auto b = generateRandomHexId(16);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789ABCDEF"), std::string::npos);
  EXPECT_EQ(generateRandomHexId(0), "");
  EXPECT_EQ(instanceId().size(), 32u);
}

// Ids keep no state to share: threads at once, and a forked child and its
// parent, never make the same one.
TEST(Random, HexIdsDifferBetweenThreadsAndAcrossAFork) {
  std::vector<std::vector<std::string>> made(8);
  std::vector<std::thread> threads;
  // Each thread fills its own vector, and made is not resized meanwhile, so no lock is needed
  // before the joins.
  for (auto& ids : made) {
    threads.emplace_back([&ids] {
      for (int i = 0; i < 200; i++) ids.push_back(generateRandomHexId(8));
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::string> distinct;
  for (const auto& ids : made) distinct.insert(ids.begin(), ids.end());
  EXPECT_EQ(distinct.size(), 8u * 200u);

  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit, so it runs neither the remaining tests nor the parent's exit
  // handlers.
  if (child == 0) {
    std::string id = generateRandomHexId(16);
    ssize_t written = ::write(pipe_ends[1], id.data(), id.size());
    ::_exit(written == static_cast<ssize_t>(id.size()) ? 0 : 1);
  }
  std::string parent_id = generateRandomHexId(16);
  std::string child_id(32, '\0');
  // 32 bytes are few enough for a pipe to take in one piece, so a single read gets the whole id.
  ssize_t got = ::read(pipe_ends[0], child_id.data(), child_id.size());
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(pipe_ends[0]);
  ::close(pipe_ends[1]);
  ASSERT_EQ(got, 32);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_NE(child_id, parent_id);
}

TEST(Random, DrawsAreUniformAndRepeatable) {
  Mt19937 gen(11);
  std::vector<int> counts(7, 0);
  for (int i = 0; i < 70000; i++) counts[uniformBelow(gen, 7)]++;
  // 70000 / 7 = 10000 expected per value, with a standard deviation of about 93, so 500 is over
  // five deviations.
  for (int c : counts) EXPECT_NEAR(c, 10000, 500);
  for (int i = 0; i < 1000; i++) {
    uint32_t v = uniformInt(gen, 5, 9);
    EXPECT_GE(v, 5u);
    EXPECT_LE(v, 9u);
  }

  std::vector<int> items(50);
  for (int i = 0; i < 50; i++) items[i] = i;
  auto a = items;
  auto b = items;
  Mt19937 g1(5);
  Mt19937 g2(5);
  shuffle(a, g1);
  shuffle(b, g2);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, items);
  // Sorting back to 0..49 shows that the shuffle lost and repeated nothing.
  std::sort(a.begin(), a.end());
  EXPECT_EQ(a, items);
}

TEST(Random, StandardDrawsMatchTheStandardLibrary) {
  // Spans below 2^32 (rejections frequent just above 2^31), of exactly 2^32,
  // and wider.
  const std::vector<std::pair<uint64_t, uint64_t>> spans = {
      {0, 0},          {0, 1},           {3, 9},
      {0, 1ull << 31}, {0, 4294967294u}, {0, 4294967295u},
      {5, 1ull << 32}, {1, 1ull << 40},  {0, ~0ull}};
  for (auto [lo, hi] : spans) {
    // The seed is hi cut to 32 bits (1ull << 40 gives 0); what counts is that both engines get the
    // same one.
    Mt19937 gen(static_cast<uint32_t>(hi));
    std::mt19937 reference(static_cast<uint32_t>(hi));
    std::uniform_int_distribution<uint64_t> standard(lo, hi);
    for (int i = 0; i < 1000; i++) {
      ASSERT_EQ(standardUniformInt(gen, lo, hi), standard(reference))
          << lo << ".." << hi << " draw " << i;
    }
  }

  // Two positions per draw up to 65535 items (odd and even counts), one per
  // position beyond.
  for (size_t n : {0, 1, 2, 3, 10, 11, 65535, 65536, 70001}) {
    std::vector<size_t> ours(n);
    std::iota(ours.begin(), ours.end(), 0);
    auto theirs = ours;
    Mt19937 gen(7);
    std::mt19937 reference(7);
    standardShuffle(ours, gen);
    std::shuffle(theirs.begin(), theirs.end(), reference);
    EXPECT_EQ(ours, theirs) << n << " items";
  }

  std::vector<size_t> ten(10);
  std::iota(ten.begin(), ten.end(), 0);
  Mt19937 gen(7);
  standardShuffle(ten, gen);
  // Pins the order itself, which the standard leaves to each library's std::shuffle.
  EXPECT_EQ(ten, (std::vector<size_t>{2, 7, 6, 8, 1, 5, 3, 0, 4, 9}));
}

TEST(Random, PolarNormalMatchesItsDefinition) {
  // The first sample from the definition, computed by hand from two outputs.
  std::mt19937 ref(99);
  float u, v, s;
  // Redraws points outside the unit circle, and the origin, where log(s) / s has no finite value.
  // An output of 2147483648 scales to 1 - 1 = 0.
  do {
    u = static_cast<float>(ref()) * 4.656612873077393e-10f - 1.0f;
    v = static_cast<float>(ref()) * 4.656612873077393e-10f - 1.0f;
    s = u * u + v * v;
  } while (s > 1.0f || s == 0.0f);
  float f = std::sqrt(-2.0f * std::log(s) / s);

  std::vector<float> values(2);
  fillNormal(values, 99, 0.0f, 0.01f);
  EXPECT_EQ(values[0], u * f * 0.01f);
  EXPECT_EQ(values[1], v * f * 0.01f);

  std::vector<float> many(20000);
  fillNormal(many, 1, 0.0f, 1.0f);
  double mean = 0, var = 0;
  for (float x : many) mean += x;
  mean /= many.size();
  for (float x : many) var += (x - mean) * (x - mean);
  var /= many.size();
  // The mean of 20000 samples strays by about 0.007 and the variance by about 0.01, so both limits
  // leave over four deviations.
  EXPECT_NEAR(mean, 0.0, 0.03);
  EXPECT_NEAR(var, 1.0, 0.05);
}

}  // namespace
}  // namespace velmora
