/*
 * Checks the helpers that turn text into ids, dates and numbers against known results. The n-gram
 * results are written out as numbers and so pin the hash values, while the pair results are built
 * with combineHashes and pin only order and folding. Dates are compared as days since 1970, and
 * number reading is compared with the C library, both in the value and in where reading stops.
 */
#include <velmora/dataset/NumberParsing.h>
#include <velmora/dataset/TimeObject.h>
#include <velmora/dataset/TokenEncoding.h>
#include <velmora/hashing/MurmurHash.h>

#include <core/MessageCases.h>
#include <support/ErrorText.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>

namespace velmora::dataset {
namespace {

using tovel::testing::expectMessages;
using Ids = std::vector<uint32_t>;
namespace te = token_encoding;

TEST(TokenEncodingTest, NgramsAndPairgrams) {
  // The ids come first, then one hash for each run of n neighbours: (1, 2) and (2, 3) for n = 2,
  // but just (1, 2, 3) for n = 3, without the shorter runs. An n of 0 or 1, or one above the id
  // count, adds nothing.
  EXPECT_EQ(te::ngrams({1, 2, 3}, 2), (Ids{1, 2, 3, 2654435834u, 2654435902u}));
  EXPECT_EQ(te::ngrams({1, 2, 3}, 3), (Ids{1, 2, 3, 3449073472u}));
  EXPECT_EQ(te::ngrams({1, 2, 3}, 1), (Ids{1, 2, 3}));
  EXPECT_EQ(te::ngrams({1, 2, 3}, 0), (Ids{1, 2, 3}));
  EXPECT_EQ(te::ngrams({1, 2}, 3), (Ids{1, 2}));

  Ids ab = {7, 9};
  auto c = [](uint32_t a, uint32_t b) { return te::combineHashes(a, b); };
  EXPECT_EQ(te::pairgrams(ab.data(), 2), (Ids{c(7, 7), c(7, 9), c(9, 9)}));
  EXPECT_EQ(te::pairgrams(ab.data(), 0), Ids{});
  EXPECT_EQ(te::unigramsAndPairgrams(ab.data(), 1, 50), (Ids{7}));
  // Pair hashes are folded into the range from 50 up, which leaves the ids below 50 to unigrams.
  // Unlike in pairgrams, an id is not paired with itself.
  EXPECT_EQ(te::unigramsAndPairgrams(ab.data(), 2, 50),
            (Ids{7, 9, c(7, 9) % (0xFFFFFFFFu - 50) + 50}));
  // The range above the offset is empty here, 0xFFFFFFFF - 0xFFFFFFFF = 0, so no remainder can be
  // taken. The offset is just added and wraps, which gives c(7, 9) - 1.
  EXPECT_EQ(te::unigramsAndPairgrams(ab.data(), 2, 0xFFFFFFFFu)[2],
            c(7, 9) + 0xFFFFFFFFu);
}

TEST(TokenEncodingTest, TokenIdsReadWholeDecimalNumbersBelow2To32) {
  EXPECT_EQ(te::tokenIds("4 17 9"), (Ids{4, 17, 9}));
  EXPECT_EQ(te::tokenIds(""), Ids{});
  EXPECT_EQ(te::tokenIds("  12"), (Ids{12}));
  EXPECT_EQ(te::tokenIds("2\t3 \n"), (Ids{2, 3}));
  EXPECT_EQ(te::tokenIds("0 4294967295"), (Ids{0, 0xFFFFFFFFu}));
  EXPECT_EQ(te::tokenIds("+2 5.0 7.00"), (Ids{2, 5, 7}));
  // Nothing wraps or is cut: a minus sign, a value past 32 bits or other
  // text is refused.
  for (const char* bad :
       {"1,2", "12abc", "1 -", "x", "4294967296", "-1", "-0", "1e3", "1.7",
        "5.", "99999999999999999999999", "18446744073709551616"}) {
    EXPECT_THROW(te::tokenIds(bad), std::invalid_argument) << bad;
  }
  EXPECT_EQ(velmora::testing::errorOf([] { te::tokenIds("1 5.5 3", "t"); }),
            "Expected decimal token ids separated by white space in field "
            "'t', found '1 5.5 3': 5.5 is not a whole number.");
}

TEST(TokenEncodingTest, HashesModAndCounts) {
  EXPECT_EQ(te::hashTokens({""}), (Ids{hashing::MurmurHash("", 0, 341)}));
  auto words = te::unigramHashToWord({"a", "b"});
  EXPECT_EQ(words.at(te::hashTokens({"b"})[0]), "b");

  // sumRepeatedIndices sorts the ids in place and returns one (id, count) pair per distinct id, so
  // 5 comes second with a count of 3.
  Ids ids = {5, 2, 5, 5};
  auto counts = te::sumRepeatedIndices(ids);
  EXPECT_EQ(ids, (Ids{2, 5, 5, 5}));
  ASSERT_EQ(counts.size(), 2u);
  EXPECT_EQ(counts[1], (std::pair<uint32_t, float>(5, 3.0f)));
  Ids one = {4};
  EXPECT_EQ(te::sumRepeatedIndices(one).size(), 1u);

  Ids m = {7, 8};
  te::mod(m, 1);
  EXPECT_EQ(m, (Ids{0, 0}));
  te::mod(m, 0);
  EXPECT_EQ(m, (Ids{0, 0}));
}

TEST(TimeObjectTest, DayCounts) {
  auto days = [](const char* date) {
    return TimeObject(date, "%Y-%m-%d").secondsSinceEpoch() / 86400;
  };
  // 54 years of 365 days, 13 leap days from 1972 to 2020 and the 60 days of January and February
  // 2024 make 19783.
  EXPECT_EQ(days("2024-03-01"), 19783);
  EXPECT_EQ(TimeObject("2024-03-01", "%Y-%m-%d").secondsSinceEpoch(),
            int64_t{19783} * 86400);
  EXPECT_EQ(days("1970-01-01"), 0);
  EXPECT_EQ(days("1969-01-01"), -365);
  EXPECT_EQ(days("2000-03-01"), 11017);
  EXPECT_EQ(days("2100-03-01"), 47542);
  EXPECT_EQ(days("2024-03-01 and more"), 19783);
  TimeObject time("2024-03-01 10:20:30", "%Y-%m-%d %H:%M:%S");
  EXPECT_EQ(time.fields().tm_min, 20);
  // Months count from 0, so March is 2.
  EXPECT_EQ(time.month(), 2);

  expectMessages<std::invalid_argument>({
      {[] { TimeObject("2024/03/01", "%Y-%m-%d"); },
       "Failed to parse the string '2024/03/01'. Expected a timestamp "
       "string in the '%Y-%m-%d' format."},
      {[] { TimeObject("2024-13-01", "%Y-%m-%d"); },
       "Failed to parse the string '2024-13-01'. Expected a timestamp "
       "string in the '%Y-%m-%d' format."},
  });
}

}  // namespace
}  // namespace velmora::dataset

namespace velmora::dataset {
namespace {

TEST(NumberParsingTest, ReadsLikeTheCLibrary) {
  for (const char* text : {"1.5", "-2.25e3", ".5", "0x1p3", "+2.5", " \t3",
                           "1e400", "-1e400", "1e-40", "1e-50", "1e", "7x",
                           "inf", "-0", "0.1", "3.4028235e38", "abc", ""}) {
    std::string s(text);
    const char* pos = s.c_str();
    char* expected_end = nullptr;
    float expected = std::strtof(s.c_str(), &expected_end);
    // readFloat is bounded by an end pointer and moves pos past what it read. Where the text holds
    // no number, as in "abc", pos stays at the start and the value is 0, as with strtof.
    float value = numbers::readFloat(pos, s.c_str() + s.size());
    EXPECT_EQ(pos, expected_end) << text;
    // The bytes are compared because == would take -0 and 0 as equal.
    EXPECT_EQ(std::memcmp(&value, &expected, sizeof(float)), 0) << text;
  }
  std::string unsigned_text = " -12x";
  const char* pos = unsigned_text.c_str();
  // As with strtoull, the minus sign negates modulo 2^64, so -12 becomes 2^64 - 12; reading stops
  // at the x.
  EXPECT_EQ(numbers::readUnsigned(pos, pos + unsigned_text.size()),
            uint64_t{0} - 12);
  EXPECT_EQ(*pos, 'x');
  std::string big = "-99999999999999999999";
  pos = big.c_str();
  EXPECT_EQ(numbers::readSigned(pos, pos + big.size()), INT64_MIN);
}

}  // namespace
}  // namespace velmora::dataset
