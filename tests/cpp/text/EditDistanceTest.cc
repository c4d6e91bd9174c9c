/*
 * Checks the Levenshtein and OSA edit distances, and the similarity score derived from a distance,
 * on fixed pairs and then on random ones. One object of each kind serves many calls in a row, so
 * state left over from one call would spoil the next result. A bounded call answers -1 when the
 * distance lies beyond the bound.
 */
#include <velmora/text/EditDistance.h>

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <string>

namespace velmora::text {
namespace {

struct DistanceCase {
  std::string a, b;
  double bound;  // negative: unbounded
  double levenshtein, osa;
};

TEST(EditDistance, TableOfDistances) {
  // A fractional bound can admit the next whole distance: 1.2 lets the 2 of "ab" and "abcd"
  // through, yet 2.5 refuses the 3 of "" and "abc". OSA does not edit a swapped pair again, so
  // "ca" to "abc" costs 3.
  const DistanceCase cases[] = {
      {"", "", -1, 0, 0},
      {"", "abc", -1, 3, 3},
      {"", "abc", 2.5, -1, -1},
      {"", "abc", 3, 3, 3},
      {"abc", "abc", 0, 0, 0},
      {"abc", "abd", 0, -1, -1},
      {"ab", "abcd", 1.2, 2, 2},
      {"abcd", "acbd", -1, 2, 1},
      {"abcd", "acbd", 1, -1, 1},
      {"ca", "abc", -1, 3, 3},
      {"ca", "abc", 5, 3, 3},
      {"abcdef", "badcfe", -1, 4, 3},
      {"abcdef", "badcfe", 3, -1, 3},
      {"flaw", "lawn", -1, 2, 2},
      {"flaw", "lawn", 1, -1, -1},
      {"kitten", "sitting", 2, -1, -1},
      {"kitten", "sitting", 3, 3, 3},
  };
  Levenshtein lev;
  DamerauOSA osa;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " / " + c.b + " bound " + std::to_string(c.bound));
    for (int swap = 0; swap < 2; swap++) {
      const std::string& x = swap ? c.b : c.a;
      const std::string& y = swap ? c.a : c.b;
      if (c.bound < 0) {
        EXPECT_EQ(lev.distance(x, y), c.levenshtein);
        EXPECT_EQ(osa.distance(x, y), c.osa);
      } else {
        EXPECT_EQ(lev.distance(x, y, c.bound), c.levenshtein);
        EXPECT_EQ(osa.distance(x, y, c.bound), c.osa);
      }
    }
  }
}

// The banded kernels must agree with the full ones wherever the distance is
// within the bound, and report -1 beyond it, whatever earlier calls left in
// the work arrays.
TEST(EditDistance, BoundedAgreesWithUnboundedOnRandomPairs) {
  std::mt19937 rng(7);
  auto word = [&](int maxLen) {
    std::string s(rng() % (maxLen + 1), 'a');
    for (char& ch : s) {
      ch = static_cast<char>('a' + rng() % 4);
    }
    return s;
  };
  Levenshtein lev, levFresh;
  DamerauOSA osa, osaFresh;
  for (int i = 0; i < 20000; i++) {
    std::string a = word(12), b = word(12);
    // Bounds of 0 to 4 against words of 0 to 12 letters produce both outcomes, a distance and -1.
    int k = static_cast<int>(rng() % 5);
    double dl = levFresh.distance(a, b);
    double dosa = osaFresh.distance(a, b);
    ASSERT_EQ(lev.distance(a, b, k), dl <= k ? dl : -1)
        << a << " " << b << " " << k;
    ASSERT_EQ(osa.distance(a, b, k), dosa <= k ? dosa : -1)
        << a << " " << b << " " << k;
    // OSA has every Levenshtein edit plus the swap of neighbours, so it can never cost more.
    ASSERT_LE(dosa, dl);
  }
}

// Similarity is 1 minus the distance over the longer length: "ab" and "abcd" give 1 - 2/4 = 0.5.
// Two empty strings give 1 instead of dividing zero by zero.
TEST(EditDistance, Similarity) {
  Levenshtein lev;
  EXPECT_DOUBLE_EQ(lev.similarity("abc", "abd"), 1 - 1.0 / 3);
  EXPECT_EQ(lev.similarity("", ""), 1);
  EXPECT_EQ(lev.similarity("", "x"), 0);
  EXPECT_EQ(lev.similarity("ab", "abcd"), 0.5);
  EXPECT_EQ(lev.similarity("ab", "abcd", 0.9), -1);
  EXPECT_EQ(lev.similarity("ab", "abcd", 0.5), 0.5);
  // (1 - 0.8) * 5 is just below 1 in doubles; the bound must still be 1.
  EXPECT_EQ(lev.similarity("abcde", "abcdf", 0.8), 0.8);
  for (double bad : {1.5, -0.1}) {
    try {
      lev.similarity("ab", "abcd", bad);
      FAIL() << "no throw for " << bad;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "minSimilarity must be in range 0 to 1.0");
    }
  }
}

}  // namespace
}  // namespace velmora::text
