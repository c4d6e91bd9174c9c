#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::text {

// Space, tab, line feed, carriage return, vertical tab, form feed.
extern const std::string whitespaceChars;
extern const std::wstring whitespaceCharsWide;

// The six bytes above; nothing of 0x80 or above.
inline bool isAsciiWhitespace(unsigned char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

// The 32 ASCII punctuation bytes.
inline bool isAsciiPunctuation(unsigned char c) {
  return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) ||
         (c >= 0x5B && c <= 0x60) || (c >= 0x7B && c <= 0x7E);
}

// Maximal runs of bytes other than the delimiter; never an empty piece.
std::vector<std::string> split(std::string_view text, char delimiter);

// Maximal runs of bytes other than ASCII white space.
std::vector<std::string> splitOnWhitespace(std::string_view text);

std::string join(const std::vector<std::string>& pieces,
                 const std::string& delimiter);

// Removes the bytes of `characters` from both ends.
std::string strip(const std::string& text, const std::string& characters);

std::string replacePunctuation(std::string text, char replacement);

// 'A' to 'Z' lowered; every other byte, of multi-byte characters too, kept.
std::string lowerAscii(std::string text);
std::string replaceNewlines(std::string text, char replacement);

// UTF-8 to code points and back; an empty result on any invalid input.
std::wstring toUnicode(const std::string& text);
std::string fromUnicode(const std::wstring& text);

// Canonical decomposition, read up to the first zero byte; empty on invalid
// UTF-8.
std::string normalizeNfd(const std::string& text);

// Word runs (ASCII letters, digits and the Latin-1 letters) and single other
// characters, skipping ASCII white space and "[". Locale-independent; equal
// to the word-or-punctuation regular expression, without its recursion.
std::vector<std::string> tokenizeSentence(const std::string& text);

// The substrings of k bytes at every offset; a word shorter than k is one
// gram, an empty word none.
std::vector<std::string> charKGrams(std::string_view word, uint32_t k);

// The k-grams of every word of at least min_word_length bytes, in order.
std::vector<std::string> wordCharKGrams(const std::vector<std::string>& words,
                                        uint32_t k, uint64_t min_word_length);

}  // namespace velmora::text
