/*
 * Tests the string helpers: splitting, stripping, UTF-8 conversion, sentence tokenizing and
 * character k-grams. The tokenizer is checked in three steps: fixed sentences, a comparison with a
 * regular expression on random wide text, and random bytes that may be malformed UTF-8. Malformed
 * input is signalled by an empty result, so callers cannot tell it from empty input by the result
 * alone. The random tests use fixed seeds, so a failing round can be repeated.
 */
#include <velmora/text/Scanners.h>
#include <velmora/text/StringManipulation.h>
#include <velmora/utils/Random.h>

#include <core/MessageCases.h>
#include <support/RandomText.h>

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace velmora::text {
namespace {

using Pieces = std::vector<std::string>;
using tovel::testing::expectMessages;

TEST(StringManipulationTest, SplitJoinStrip) {
  // Empty pieces are dropped, between separators as well as at the ends.
  EXPECT_EQ(split("a,,b,", ','), (Pieces{"a", "b"}));
  EXPECT_EQ(split(",,,", ','), Pieces{});
  EXPECT_EQ(split("", ','), Pieces{});
  EXPECT_EQ(splitOnWhitespace("  a\tb\n"), (Pieces{"a", "b"}));
  EXPECT_EQ(splitOnWhitespace(" \t\v\f\r\n"), Pieces{});
  EXPECT_EQ(join({}, ", "), "");
  EXPECT_EQ(join({"a"}, ", "), "a");
  EXPECT_EQ(join({"a", "b", "c"}, ", "), "a, b, c");
  EXPECT_EQ(strip("xxhixx", "x"), "hi");
  EXPECT_EQ(strip("xxx", "x"), "");
  EXPECT_EQ(strip("xhix", ""), "xhix");
  EXPECT_EQ(strip("", "x"), "");
  EXPECT_EQ(strip(" a b \n", whitespaceChars), "a b");
  EXPECT_EQ(whitespaceChars, std::string(" \t\n\r\v\f"));
  EXPECT_EQ(whitespaceCharsWide, std::wstring(L" \t\n\r\v\f"));
}

TEST(StringManipulationTest, ReplacementsAndUnicode) {
  EXPECT_EQ(replacePunctuation("a.b,c!", ' '), "a b c ");
  EXPECT_EQ(replacePunctuation("caf\xc3\xa9~", '_'), "caf\xc3\xa9_");
  // Each character is replaced by itself, so "\r\n" becomes two spaces and the length is kept.
  EXPECT_EQ(replaceNewlines("a\r\nb\n", ' '), "a  b ");

  EXPECT_EQ(toUnicode("h\xc3\xa9"), std::wstring(L"h\u00e9"));
  EXPECT_EQ(toUnicode(std::string("a\0b", 3)), std::wstring(L"a\0b", 3));
  EXPECT_EQ(toUnicode("\xff"), L"");
  // One cut sequence at the end voids the whole text, including the good "ab" before it.
  EXPECT_EQ(toUnicode("ab\xc3"), L"");
  EXPECT_EQ(fromUnicode(L"h\u00e9"), "h\xc3\xa9");
  EXPECT_EQ(fromUnicode(std::wstring(1, static_cast<wchar_t>(0x110000))), "");
  EXPECT_EQ(normalizeNfd("\xc3\xa9"), "e\xcc\x81");
  // Normalization stops at the null character, whereas toUnicode above carries it through.
  EXPECT_EQ(normalizeNfd(std::string("a\0b", 3)), "a");
  EXPECT_EQ(normalizeNfd("\xff"), "");
}

TEST(StringManipulationTest, TokenizeSentenceCases) {
  EXPECT_EQ(tokenizeSentence("Hello, world!"),
            (Pieces{"Hello", ",", "world", "!"}));
  // "[" disappears without a token while "]" becomes one; the expression in the next test shows
  // why.
  EXPECT_EQ(tokenizeSentence("a[b]c"), (Pieces{"a", "b", "]", "c"}));
  // The literal is broken before the final "e" because a hex escape takes in every hex digit that
  // follows it.
  EXPECT_EQ(tokenizeSentence("Cr\xc3\xa8me br\xc3\xbbl\xc3\xa9"
                             "e"),
            (Pieces{"Cr\xc3\xa8me",
                    "br\xc3\xbbl\xc3\xa9"
                    "e"}));
  // A Polish barred L lies outside Latin-1.
  EXPECT_EQ(tokenizeSentence("a\xc5\x82"
                             "b"),
            (Pieces{"a", "\xc5\x82", "b"}));
  EXPECT_EQ(tokenizeSentence("\xe4\xb8\xad\xe6\x96\x87"),
            (Pieces{"\xe4\xb8\xad", "\xe6\x96\x87"}));
  EXPECT_EQ(tokenizeSentence("a\xc2\xa0"
                             "b"),
            (Pieces{"a", "\xc2\xa0", "b"}));
  EXPECT_EQ(tokenizeSentence("ok \xff"), Pieces{});
  // A very long word is one token (the expression would overflow the stack).
  EXPECT_EQ(tokenizeSentence(std::string(40000, 'a')).size(), 1u);
}

// The scanner must accept exactly what the regular expression matches.
TEST(StringManipulationTest, TokenizeSentenceEqualsTheExpression) {
  // The second "[" of the negated class is an ordinary member of it, so neither alternative
  // matches "[" and the character is skipped like white space.
  const std::wregex expression(
      L"[A-Za-z\u00C0-\u00D6\u00D8-\u00F6\u00F8-\u00FF0-9]+|"
      L"[^[A-Za-z\u00C0-\u00D6\u00D8-\u00F6\u00F8-\u00FF0-9\\s]");
  // Holds the edges of the letter ranges, such as 0xD6, 0xD7 and 0xD8, and characters whose status
  // as white space is easily mistaken, such as 0x85, 0xA0 and 0x1C. The list form lets the null
  // character in.
  const std::wstring alphabet = {
      L'a', L'Z',   L'0',   L'9',   L' ',    L'\t', L'\n', L'\r', L'\v', L'\f',
      L'[', L']',   L'\\',  L'-',   L'^',    L',',  L'!',  L'_',  0xBF,  0xC0,
      0xD6, 0xD7,   0xD8,   0xF6,   0xF7,    0xF8,  0xFF,  0x100, 0x142, 0xA0,
      0x85, 0x2028, 0x3000, 0x4E2D, 0x1F600, 0x1C,  0x1F,  0x7F,  0x0};
  Mt19937 gen(17);
  for (int round = 0; round < 5000; round++) {
    std::wstring text = testing::randomText(gen, alphabet, 12);
    Pieces expected;
    for (std::wsregex_iterator it(text.begin(), text.end(), expression), end;
         it != end; ++it) {
      expected.push_back(fromUnicode(it->str()));
    }
    ASSERT_EQ(tokenizeSentence(fromUnicode(text)), expected)
        << fromUnicode(text);
  }
}

// The byte scanner behind the sentence tokenizer, and the UTF-8 check, refuse
// exactly the texts that the UTF-8 decoder refuses (cut, overlong, surrogate,
// too large).
TEST(StringManipulationTest, SentenceScannerRefusesWhatTheDecoderRefuses) {
  // The bytes sit on the borders of the UTF-8 rules. For example, 0xE0 needs a second byte from
  // 0xA0 up, 0xED one up to 0x9F, 0xF0 one from 0x90 up and 0xF4 one up to 0x8F.
  const std::string bytes = {'a',    ' ',    '\x7F', '\x80', '\x8F', '\x90',
                             '\x9F', '\xA0', '\xBF', '\xC0', '\xC1', '\xC2',
                             '\xC3', '\xDF', '\xE0', '\xED', '\xEF', '\xF0',
                             '\xF4', '\xF5', '\xFF'};
  Mt19937 gen(5);
  std::uniform_int_distribution<size_t> pick(0, bytes.size() - 1);
  // The length starts at 1 because an empty text would decode to an empty result and look like a
  // refused one.
  std::uniform_int_distribution<int> length(1, 6);
  for (int round = 0; round < 20000; round++) {
    std::string text;
    for (int i = length(gen); i > 0; i--) text += bytes[pick(gen)];
    std::wstring decoded = toUnicode(text);
    ASSERT_EQ(isValidUtf8(text), !decoded.empty()) << round;
    Pieces tokens = tokenizeSentence(text);
    if (decoded.empty()) {
      ASSERT_TRUE(tokens.empty()) << round;
    } else {
      // Every character but white space and "[" lands in a token, in order.
      std::string kept;
      for (char c : text) {
        // These bytes can form U+00A0 (C2 A0), which is a token of its own, so only ASCII white
        // space is left out.
        if (c != '[' && !isAsciiWhitespace(static_cast<unsigned char>(c)))
          kept += c;
      }
      ASSERT_EQ(join(tokens, ""), kept) << round;
    }
  }
}

TEST(StringManipulationTest, CharKGrams) {
  EXPECT_EQ(charKGrams("hello", 3), (Pieces{"hel", "ell", "llo"}));
  EXPECT_EQ(charKGrams("hi", 3), (Pieces{"hi"}));
  EXPECT_EQ(charKGrams("", 3), Pieces{});
  EXPECT_EQ(wordCharKGrams({"a", "hello"}, 3, 2),
            (Pieces{"hel", "ell", "llo"}));
  // A k of 0 goes unnoticed here because the only word is shorter than the minimum and is skipped
  // before any k-grams are made. The minimum itself is checked even for an empty list, as the last
  // case below shows.
  EXPECT_EQ(wordCharKGrams({"a"}, 0, 2), Pieces{});
  expectMessages<std::invalid_argument>({
      {[] { charKGrams("abc", 0); },
       "Invalid parameter: k for Char-k grams must be greater than 0."},
      {[] { wordCharKGrams({}, 3, 0); },
       "Invalid parameter: min_word_length must be greater than 0."},
  });
}

}  // namespace
}  // namespace velmora::text
