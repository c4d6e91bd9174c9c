/*
 * Pins down the exact output of the Porter stemmer, the code point helpers and the random text
 * perturbations. The stemmer and code point tests compare fixed inputs with fixed results. The
 * perturbation test controls randomness through the generator passed in: equal seeds must give
 * equal edits, and edits that change nothing must leave the generator where it was.
 */
#include <velmora/text/CodePoints.h>
#include <velmora/text/Perturbation.h>
#include <velmora/text/PorterStemmer.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::text {
namespace {

TEST(PorterStemmerTest, Stems) {
  // Neighbouring rows separate rules that look alike. "cries" loses "es" but "ties" only its "s";
  // "hopping" drops the doubled letter but "falling" keeps it; "controll" loses an "l" that the
  // shorter "roll" keeps.
  std::vector<std::pair<std::string, std::string>> cases = {
      {"caresses", "caress"},
      {"ponies", "poni"},
      {"cats", "cat"},
      {"ties", "tie"},
      {"cries", "cri"},
      {"died", "die"},
      {"spied", "spi"},
      {"feed", "feed"},
      {"agreed", "agre"},
      {"hopping", "hop"},
      {"falling", "fall"},
      {"hissing", "hiss"},
      {"filing", "file"},
      {"hoped", "hope"},
      {"owed", "owe"},
      {"used", "use"},
      {"happy", "happi"},
      {"by", "by"},
      {"say", "say"},
      {"skies", "sky"},
      {"dying", "die"},
      {"news", "news"},
      {"proceed", "proceed"},
      {"geology", "geolog"},
      {"conditionally", "condit"},
      {"generalization", "gener"},
      {"radically", "radic"},
      {"agreement", "agreement"},
      {"controll", "control"},
      {"roll", "roll"},
      {"", ""},
      {"a", "a"},
  };
  for (const auto& [word, stem] : cases) {
    EXPECT_EQ(porter_stemmer::stem(word, true), stem) << word;
  }
  EXPECT_EQ(porter_stemmer::stem("Skies", true), "sky");
  // Without lower-casing, the suffix rules match small letters only, so "RUNNING" stays whole
  // while "Running" still loses its ending.
  EXPECT_EQ(porter_stemmer::stem("RUNNING", false), "RUNNING");
  EXPECT_EQ(porter_stemmer::stem("Running", false), "Run");
  EXPECT_EQ(
      porter_stemmer::stem(std::vector<std::string>{"cats", "Ponies"}, true),
      (std::vector<std::string>{"cat", "poni"}));
  EXPECT_TRUE(porter_stemmer::stem(std::vector<std::string>{}, true).empty());
}

TEST(CodePointsTest, CleaningAndClasses) {
  // The null, U+FFFD, U+200B, U+FEFF, \v, \f and the combining accent U+0301 vanish. Tab, \n, \r,
  // U+00A0 and U+3000 each become one space, and U+2028 passes through unchanged.
  std::wstring dirty = {0x0,   L'a',   0xFFFD, 0x200B, 0xFEFF,
                        L'\t', L'\n',  L'\r',  L'\v',  L'\f',
                        0xA0,  0x3000, 0x2028, L'e',   0x301};
  EXPECT_EQ(cleanText(dirty),
            (std::wstring{L'a', L' ', L' ', L' ', L' ', L' ', 0x2028, L'e'}));
  for (wchar_t c : {L'$', L'^', L'`', L'~', static_cast<wchar_t>(0x3001)}) {
    EXPECT_TRUE(isPunctuation(c)) << static_cast<uint32_t>(c);
  }
  EXPECT_FALSE(isPunctuation(L'a'));
  EXPECT_FALSE(isPunctuation(L'7'));
  EXPECT_TRUE(isChineseChar(0x4E00));
  EXPECT_TRUE(isChineseChar(0x9FFF));
  EXPECT_FALSE(isChineseChar(0x3000));
  EXPECT_FALSE(isChineseChar(0xAC00));
  EXPECT_TRUE(isControl(0x7));
  EXPECT_FALSE(isControl(L'\t'));
  EXPECT_TRUE(isWhitespace(0x3000));
}

TEST(CodePointsTest, Splitting) {
  using Pieces = std::vector<std::wstring>;
  EXPECT_EQ(splitOnPunctuation(L"don't!"), (Pieces{L"don", L"'", L"t", L"!"}));
  EXPECT_EQ(splitOnPunctuation(L"?"), (Pieces{L"?"}));
  EXPECT_EQ(splitOnPunctuation(L""), Pieces{});
  EXPECT_EQ(splitOnWhitespaceWide(L" \t "), Pieces{});
  // U+3000 does not split here, although isWhitespace accepts it.
  EXPECT_EQ(splitOnWhitespaceWide(L" a\u3000b  c"),
            (Pieces{L"a\u3000b", L"c"}));
  EXPECT_EQ(splitWide(L"abc", L""), (Pieces{L"abc"}));
  EXPECT_EQ(stripWide(L"", L"x"), L"");
  EXPECT_EQ(stripWide(L"xxaxx", L"x"), L"a");
  // Full Unicode lower-casing turns U+0130 into two code points; this function must map one to one
  // so that positions stay aligned.
  std::wstring mixed = L"\u0130ABC\u1E9E";
  EXPECT_EQ(lowerWide(mixed).size(), mixed.size());
  EXPECT_EQ(lowerWide(L"ABC"), L"abc");
}

TEST(PerturbationTest, EditsAndDraws) {
  Mt19937 gen(5);
  Mt19937 untouched(5);
  EXPECT_EQ(perturb("hello", 0, 0, 0, 0, gen), "hello");
  EXPECT_EQ(perturb("", 3, 3, 3, 3, gen), "");
  // Both generators started from seed 5, so equal next values prove that neither call above
  // advanced gen.
  EXPECT_EQ(gen(), untouched());  // nothing was drawn

  // Counts larger than the text are cut to its length: 9 duplications of three characters double
  // each of them once.
  EXPECT_EQ(replaceWithSpaces("abc", 5, gen), "   ");
  EXPECT_EQ(deleteChars("abc", 3, gen), "");
  EXPECT_EQ(duplicateChars("abc", 9, gen), "aabbcc");
  EXPECT_EQ(replaceWithAdjacentKeys("1 .", 3, gen), "1 .");
  for (int i = 0; i < 50; i++) {
    std::string out = replaceWithAdjacentKeys("A", 1, gen);
    // The replacement keeps the case of the key, so "A" yields a capital neighbour.
    EXPECT_NE(std::string("QWSZ").find(out), std::string::npos) << out;
  }
  EXPECT_EQ(deleteChars("abcdef", 2, gen).size(), 4u);

  Mt19937 a(11), b(11);
  EXPECT_EQ(perturb("the quick brown fox", 2, 2, 2, 2, a),
            perturb("the quick brown fox", 2, 2, 2, 2, b));
  EXPECT_EQ(randomDistinctPositions(4, 4, a).size(), 4u);
}

}  // namespace
}  // namespace velmora::text
