/*
 * Checks the metric-name matchers and number readers against independent references: std::regex
 * for the shape of a name, and known values or exceptions for the k or float read from it. The
 * first test edits names with a generator of fixed seed, so a failing name comes up again on the
 * next run. The other tests pin the limits of 32-bit integers and of normal floats.
 */
#include <velmora/core/train/MetricNames.h>
#include <velmora/utils/Random.h>

#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmora::metric_names {
namespace {

// The hand-written matchers accept exactly what the regular expressions of
// both metric families accept. Names are random edits of names near the
// patterns, short enough for the regex engine.
TEST(MetricNames, MatchersAgreeWithTheRegularExpressions) {
  const std::regex at_k("precision@[1-9]\\d*");
  // The dot after the 0 is unescaped, so it takes any character but a line break: f_measure(0x12)
  // matches here, while the beta pattern below needs a real dot.
  const std::regex f_measure("f_measure\\(0.\\d+\\)");
  const std::regex beta_f_measure("f(\\d+\\.?\\d*)?_measure\\(0\\.\\d+\\)");
  const std::vector<std::string> seeds = {
      "precision@1",      "precision@907",   "f_measure(0.5)",
      "f_measure(0x12)",  "f2_measure(0.3)", "f0.5_measure(0.25)",
      "f2._measure(0.1)", "f_measure(0.)",   "precision@"};
  // The literal ends in a NUL of its own. Passing the length, less the terminator, keeps that NUL
  // in the alphabet; a plain C string conversion would stop before it.
  static const char kAlphabet[] = "0123456789._()@fx\n\r \0";
  const std::string alphabet(kAlphabet, sizeof(kAlphabet) - 1);
  Mt19937 gen(11);
  auto pick = [&](size_t n) { return static_cast<size_t>(gen() % n); };
  int accepted[3] = {0, 0, 0};
  for (int i = 0; i < 40000; i++) {
    std::string name = seeds[pick(seeds.size())];
    for (size_t edits = 1 + pick(3); edits > 0; edits--) {
      // pos may equal the size: an insertion then appends, while erasing and replacing skip the
      // edit.
      size_t pos = pick(name.size() + 1);
      char c = alphabet[pick(alphabet.size())];
      switch (pick(3)) {
        case 0:
          name.insert(pos, 1, c);
          break;
        case 1:
          if (pos < name.size()) name.erase(pos, 1);
          break;
        default:
          if (pos < name.size()) name[pos] = c;
      }
    }
    bool expected[3] = {std::regex_match(name, at_k),
                        std::regex_match(name, f_measure),
                        std::regex_match(name, beta_f_measure)};
    EXPECT_EQ(matchesAtK(name, "precision@"), expected[0]) << name;
    EXPECT_EQ(matchesFMeasure(name), expected[1]) << name;
    EXPECT_EQ(matchesBetaFMeasure(name), expected[2]) << name;
    for (int p = 0; p < 3; p++) {
      accepted[p] += expected[p];
    }
  }
  // The edits leave plenty of names on both sides of every pattern.
  for (int p = 0; p < 3; p++) {
    EXPECT_GT(accepted[p], 200) << p;
    EXPECT_LT(accepted[p], 30000) << p;
  }
}

TEST(MetricNames, KIsReadOnlyWhenItFits32Bits) {
  EXPECT_EQ(readAtK("recall@4294967295", "recall@"), 4294967295u);
  EXPECT_EQ(readAtK("recall@4294967296", "recall@"), std::nullopt);
  EXPECT_EQ(readAtK("recall@05", "recall@"), std::nullopt);
  EXPECT_EQ(readAtK("recall@" + std::string(200000, '9'), "recall@"),
            std::nullopt);
}

TEST(MetricNames, FloatsAreReadAsTheCLibraryReadsThem) {
  EXPECT_EQ(readFloat("0.25"), 0.25f);
  EXPECT_EQ(readFloat("0x5"), 5.0f);
  EXPECT_EQ(readFloat("2."), 2.0f);
  EXPECT_EQ(readFloat("0,5"), 0.0f);
  // All digits are zero, so this is an exact 0 and no underflow, unlike 1e-50 below.
  EXPECT_EQ(readFloat("0." + std::string(300, '0')), 0.0f);
  EXPECT_EQ(readFloat("1.1754944e-38"), 1.1754944e-38f);
  // 1e39 passes the largest float, about 3.4e38; 1e-39 and 0x1p-140 lie below the smallest normal
  // one, about 1.18e-38, and 1e-50 rounds to 0.
  for (const std::string text :
       {"1e39", "1e-39", "1e-50", "-1e39", "0x1p-140"}) {
    EXPECT_THROW(readFloat(text), std::out_of_range) << text;
  }
  EXPECT_THROW(readFloat(""), std::invalid_argument);
  EXPECT_THROW(readFloat("x"), std::invalid_argument);
}

}  // namespace
}  // namespace velmora::metric_names
