#include "core/MessageCases.h"

#include <velmora/search/BeamSearch.h>

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace velmora::search {
namespace {

using tovel::testing::expectMessages;
using Sequence = std::vector<uint32_t>;

std::vector<float> randomProbabilities(size_t size, uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(0.01f, 1.0f);
  std::vector<float> values(size);
  for (float& v : values) {
    v = dist(gen);
  }
  return values;
}

// Every sequence of the row with its cost accumulated step by step.
BeamList bruteForce(const float* p, uint32_t steps, uint32_t classes,
                    const float* t) {
  BeamList all;
  size_t count = 1;
  for (uint32_t s = 0; s < steps; s++) {
    count *= classes;
  }
  for (size_t code = 0; code < count; code++) {
    Sequence seq(steps);
    size_t rest = code;
    for (uint32_t s = steps; s-- > 0;) {
      seq[s] = rest % classes;
      rest /= classes;
    }
    float cost = 0.0f;
    for (uint32_t s = 0; s < steps; s++) {
      cost = cost - std::log(p[s * classes + seq[s]]);
      if (s > 0) {
        cost = cost - std::log(t[seq[s - 1] * classes + seq[s]]);
      }
    }
    all.emplace_back(seq, cost);
  }
  std::sort(all.begin(), all.end(),
            [](const auto& a, const auto& b) { return a.second < b.second; });
  return all;
}

TEST(BeamSearch, KeepsEverySequenceInCostOrder) {
  auto p = randomProbabilities(3 * 3 * 3, 1);
  auto t = randomProbabilities(3 * 3, 2);
  for (uint32_t beam_size : {27u, 100u}) {
    auto results = beam_search(p.data(), {3, 3, 3}, t.data(), {3, 3}, beam_size);
    ASSERT_EQ(results.size(), 3u);
    for (uint32_t r = 0; r < 3; r++) {
      auto expected = bruteForce(p.data() + r * 9, 3, 3, t.data());
      ASSERT_EQ(results[r].size(), 27u);
      for (size_t i = 0; i < 27; i++) {
        EXPECT_EQ(results[r][i].first, expected[i].first) << r << " " << i;
        EXPECT_NEAR(results[r][i].second, expected[i].second,
                    1e-6 * std::abs(expected[i].second));
      }
    }
  }
  // A narrower beam keeps a prefix of the same order here.
  auto narrow = beam_search(p.data(), {3, 3, 3}, t.data(), {3, 3}, 4);
  auto expected = bruteForce(p.data(), 3, 3, t.data());
  ASSERT_EQ(narrow[0].size(), 4u);
  EXPECT_EQ(narrow[0][0], expected[0]);
}

// Per step, every extension of every beam sorted by cost, the cheapest kept.
// `tied` is set when equal costs make the kept list or its order ambiguous.
BeamList fullSortBeam(const float* p, uint32_t steps, uint32_t classes,
                      const float* t, uint32_t beam_size, bool* tied) {
  BeamList beams = {{Sequence{}, 0.0f}};
  for (uint32_t s = 0; s < steps; s++) {
    BeamList next;
    for (const auto& [seq, cost] : beams) {
      for (uint32_t c = 0; c < classes; c++) {
        float extended = cost - std::log(p[s * classes + c]);
        if (s > 0) {
          extended = extended - std::log(t[seq.back() * classes + c]);
        }
        Sequence longer = seq;
        longer.push_back(c);
        next.emplace_back(longer, extended);
      }
    }
    std::sort(next.begin(), next.end(),
              [](const auto& a, const auto& b) { return a.second < b.second; });
    for (size_t i = 1; i < std::min<size_t>(next.size(), beam_size + 1); i++) {
      *tied = *tied || next[i - 1].second == next[i].second;
    }
    next.resize(std::min<size_t>(next.size(), beam_size));
    beams = next;
  }
  return beams;
}

// Probabilities within `spread` of each other in relative terms: costs so
// close that a candidate ruled out from a bound a little too high would show.
std::vector<float> clusteredProbabilities(size_t size, uint32_t seed,
                                          float spread) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(0.0f, spread);
  std::vector<float> values(size);
  for (float& v : values) {
    v = 0.5f * (1.0f + dist(gen));
  }
  return values;
}

TEST(BeamSearch, MatchesAFullSortOnEachWayOfTakingLogarithms) {
  struct Case {
    uint32_t batch, steps, classes, beam;
    float spread;  // 0: probabilities spread over [0.01, 1)
  };
  // The batch decides which transition tables are made: both (few classes,
  // many rows), only their logarithm bounds, only their logarithms (a matrix
  // too large for a table of bounds), or none; a single row makes none.
  for (const Case& c : std::vector<Case>{{64, 6, 7, 5, 0.0f},
                                         {64, 6, 7, 5, 1e-3f},
                                         {20, 3, 100, 10, 0.0f},
                                         {20, 3, 100, 10, 1e-3f},
                                         {500, 3, 200, 40, 0.0f},
                                         {500, 3, 200, 40, 0.1f},
                                         {200, 3, 600, 10, 0.0f},
                                         {200, 3, 600, 10, 1e-2f}}) {
    size_t size = size_t{c.batch} * c.steps * c.classes;
    auto p = c.spread > 0 ? clusteredProbabilities(size, 5, c.spread)
                          : randomProbabilities(size, 5);
    auto t = c.spread > 0
                 ? clusteredProbabilities(c.classes * c.classes, 6, c.spread)
                 : randomProbabilities(c.classes * c.classes, 6);
    auto results = beam_search(p.data(), {c.batch, c.steps, c.classes},
                               t.data(), {c.classes, c.classes}, c.beam);
    for (uint32_t r : {0u, c.batch / 3, c.batch - 1}) {
      const float* row = p.data() + size_t{r} * c.steps * c.classes;
      bool tied = false;
      auto expected =
          fullSortBeam(row, c.steps, c.classes, t.data(), c.beam, &tied);
      ASSERT_FALSE(tied) << c.classes << " " << c.spread << " " << r;
      EXPECT_EQ(results[r], expected) << c.classes << " " << c.spread << " " << r;
      EXPECT_EQ(beamSearch(row, c.steps, c.classes, t.data(), c.beam),
                expected)
          << c.classes << " " << c.spread << " " << r;
    }
  }
}

TEST(BeamSearch, SmallCases) {
  // One step: -logf(0.9f).
  std::vector<float> p = {0.9f, 0.1f};
  std::vector<float> t = {1.0f, 1.0f, 1.0f, 1.0f};
  auto one = beam_search(p.data(), {1, 1, 2}, t.data(), {2, 2}, 1);
  EXPECT_EQ(one, (std::vector<BeamList>{{{Sequence{0}, -std::log(0.9f)}}}));

  // No steps: the empty sequence at cost 0 per row; no rows: nothing; no
  // classes: an empty list per row.
  EXPECT_EQ(beam_search(p.data(), {2, 0, 2}, t.data(), {2, 2}, 3),
            (std::vector<BeamList>(2, BeamList{{Sequence{}, 0.0f}})));
  EXPECT_TRUE(beam_search(p.data(), {0, 4, 2}, t.data(), {2, 2}, 3).empty());
  EXPECT_EQ(beam_search(p.data(), {3, 2, 0}, t.data(), {0, 0}, 3),
            std::vector<BeamList>(3));

  // Class 0 may not follow class 0: those beams cost infinity and come last.
  std::vector<float> two = {0.8f, 0.2f, 0.7f, 0.3f};
  std::vector<float> no_repeat = {0.0f, 1.0f, 1.0f, 1.0f};
  auto ranked = beam_search(two.data(), {1, 2, 2}, no_repeat.data(), {2, 2}, 4);
  ASSERT_EQ(ranked[0].size(), 4u);
  EXPECT_EQ(ranked[0][3].first, (Sequence{0, 0}));
  EXPECT_TRUE(std::isinf(ranked[0][3].second));
  for (size_t i = 0; i < 3; i++) {
    EXPECT_TRUE(std::isfinite(ranked[0][i].second));
  }
  EXPECT_EQ(ranked[0][0].first, (Sequence{0, 1}));

  // -0 is a zero like any other.
  std::vector<float> signed_zero = {-0.0f, 1.0f};
  auto zero = beam_search(signed_zero.data(), {1, 1, 2}, t.data(), {2, 2}, 2);
  EXPECT_EQ(zero[0][0], (ScoredSequence{Sequence{1}, 0.0f}));
  EXPECT_TRUE(std::isinf(zero[0][1].second));
}

TEST(BeamSearch, Messages) {
  float data[4] = {1.0f, 1.0f, 1.0f, 1.0f};
  const size_t too_big = size_t{1} << 32;
  expectMessages<std::invalid_argument>({
      {[&] { beam_search(data, {2, 3}, data, {3, 3}, 1); },
       "probabilities should be 3D array."},
      {[&] { beam_search(data, {1, 1, 1, 1}, data, {1}, 1); },
       "probabilities should be 3D array."},
      {[&] { beam_search(data, {1, 1, 4}, data, {4, 4, 1}, 1); },
       "Transition matrix should be 2D array."},
      {[&] { beam_search(data, {1, 1, 4}, data, {4, 5}, 1); },
       "transition matrix shape does not match output dimension of "
       "probabilities."},
      {[&] { beam_search(data, {1, 1, 4}, data, {4, 4}, 0); },
       "beam_size must be at least 1."},
      {[&] { beam_search(data, {too_big, 0, 0}, data, {0, 0}, 1); },
       "beam_search array dimensions must fit in 32 bits."},
      {[&] { beam_search(data, {1, 0, too_big}, data, {too_big, too_big}, 1); },
       "beam_search array dimensions must fit in 32 bits."},
  });

  // Values whose costs would be NaN or minus infinity, in either array and
  // through either entry point, named where they lie.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<float> negative = {0.5f, 0.5f, 0.5f, -0.5f};
  std::vector<float> not_finite = {0.5f, 0.5f, inf, nan};
  expectMessages<std::invalid_argument>({
      {[&] { beam_search(negative.data(), {1, 2, 2}, data, {2, 2}, 3); },
       "probabilities must hold finite numbers of at least 0, but "
       "probabilities[0, 1, 1] is -0.5."},
      {[&] { beam_search(not_finite.data(), {2, 1, 2}, data, {2, 2}, 3); },
       "probabilities must hold finite numbers of at least 0, but "
       "probabilities[1, 0, 0] is inf."},
      {[&] { beam_search(data, {1, 2, 2}, not_finite.data(), {2, 2}, 3); },
       "transition_matrix must hold finite numbers of at least 0, but "
       "transition_matrix[1, 0] is inf."},
      {[&] { beamSearch(data, 2, 2, negative.data(), 3); },
       "transition_matrix must hold finite numbers of at least 0, but "
       "transition_matrix[1, 1] is -0.5."},
      {[&] { beamSearch(not_finite.data() + 3, 1, 1, data, 1); },
       "probabilities must hold finite numbers of at least 0, but "
       "probabilities[0, 0] is nan."},
  });
}

TEST(BeamSearch, SameOnAnyThreadCountAndEitherLogPath) {
  const uint32_t batch = 64, steps = 6, classes = 7;
  auto p = randomProbabilities(batch * steps * classes, 3);
  auto t = randomProbabilities(classes * classes, 4);
  int threads = omp_get_max_threads();
  omp_set_num_threads(1);
  auto one = beam_search(p.data(), {batch, steps, classes}, t.data(),
                         {classes, classes}, 5);
  omp_set_num_threads(4);
  auto four = beam_search(p.data(), {batch, steps, classes}, t.data(),
                          {classes, classes}, 5);
  omp_set_num_threads(threads);
  EXPECT_EQ(one, four);
  // A single row reads too few transitions to tabulate their logarithms or
  // bounds: it makes them as it goes.
  for (uint32_t r = 0; r < batch; r++) {
    EXPECT_EQ(beamSearch(p.data() + r * steps * classes, steps, classes,
                         t.data(), 5),
              one[r]);
  }
}

// Costs tied or nearly so, which bounds cannot tell apart: the search makes
// the exact costs of whole steps, and of transition rows it needs often, on
// every path. With ties the order is the heap's, so the paths are checked
// against each other and each cost against its sequence.
TEST(BeamSearch, TiedCostsAgreeAcrossPathsAndThreads) {
  const uint32_t batch = 200, steps = 4, classes = 100, beam = 20;
  std::mt19937 gen(9);
  std::uniform_int_distribution<int> level(1, 4);
  std::vector<float> uniform_p(size_t{batch} * steps * classes, 0.01f);
  std::vector<float> uniform_t(classes * classes, 0.01f);
  std::vector<float> quantised_p(uniform_p.size());
  std::vector<float> quantised_t(uniform_t.size());
  for (float& v : quantised_p) {
    v = 0.25f * level(gen);
  }
  for (float& v : quantised_t) {
    v = 0.25f * level(gen);
  }
  for (const auto* input : {&uniform_p, &quantised_p}) {
    const auto& p = *input;
    const auto& t = input == &uniform_p ? uniform_t : quantised_t;
    int threads = omp_get_max_threads();
    omp_set_num_threads(1);
    auto one = beam_search(p.data(), {batch, steps, classes}, t.data(),
                           {classes, classes}, beam);
    omp_set_num_threads(4);
    auto four = beam_search(p.data(), {batch, steps, classes}, t.data(),
                            {classes, classes}, beam);
    omp_set_num_threads(threads);
    EXPECT_EQ(one, four);
    for (uint32_t r : {0u, 101u, batch - 1}) {
      const float* row = p.data() + size_t{r} * steps * classes;
      EXPECT_EQ(beamSearch(row, steps, classes, t.data(), beam), one[r]) << r;
      ASSERT_EQ(one[r].size(), beam);
      for (size_t i = 0; i < beam; i++) {
        const auto& [seq, cost] = one[r][i];
        float again = 0.0f;
        for (uint32_t s = 0; s < steps; s++) {
          again = again - std::log(row[s * classes + seq[s]]);
          if (s > 0) {
            again = again - std::log(t[seq[s - 1] * classes + seq[s]]);
          }
        }
        EXPECT_EQ(cost, again) << r << " " << i;
        if (i > 0) {
          EXPECT_LE(one[r][i - 1].second, cost) << r << " " << i;
        }
      }
    }
  }
}

}  // namespace
}  // namespace velmora::search
