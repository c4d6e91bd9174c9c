/*
 * Splits, joins, cleans and converts byte strings, and supplies the UTF-8 decoder used by the
 * sentence scanner. split, tokenizeSentence and charKGrams hand collecting lambdas to the scanner
 * templates and copy each view they receive, so the results do not depend on the input staying
 * alive. Sentence text is first checked whole by isValidUtf8, then read again through decodeUtf8.
 * Wide-string conversion and decomposition go through utf8proc instead.
 */
#include <velmora/text/StringManipulation.h>

#include <velmora/text/Scanners.h>
#include <velmora/utils/ParameterCheck.h>

#include <utf8proc.h>

#include <cstdlib>
#include <memory>

namespace velmora::text {

// Constants at namespace scope are local to their source file by default; the extern declarations
// in the included header give these two external linkage.
const std::string whitespaceChars = " \t\n\r\v\f";
const std::wstring whitespaceCharsWide = L" \t\n\r\v\f";

namespace {

template <typename IsSeparator>
std::vector<std::string> splitRuns(std::string_view text,
                                   IsSeparator is_separator) {
  std::vector<std::string> pieces;
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    while (i < n && is_separator(static_cast<unsigned char>(text[i]))) i++;
    size_t start = i;
    while (i < n && !is_separator(static_cast<unsigned char>(text[i]))) i++;
    // Trailing separators leave start equal to i, and this test keeps them from adding an empty
    // piece.
    if (i > start) {
      pieces.emplace_back(text.substr(start, i - start));
    }
  }
  return pieces;
}

}  // namespace

std::vector<std::string> split(std::string_view text, char delimiter) {
  std::vector<std::string> pieces;
  forEachPiece(text, delimiter,
               [&](std::string_view piece) { pieces.emplace_back(piece); });
  return pieces;
}

std::vector<std::string> splitOnWhitespace(std::string_view text) {
  return splitRuns(text, isAsciiWhitespace);
}

// Empty pieces still get their delimiters: "a", "" and "b" joined by "," give "a,,b", which split
// turns into two pieces, not three.
std::string join(const std::vector<std::string>& pieces,
                 const std::string& delimiter) {
  std::string result;
  for (size_t i = 0; i < pieces.size(); i++) {
    if (i > 0) {
      result += delimiter;
    }
    result += pieces[i];
  }
  return result;
}

std::string strip(const std::string& text, const std::string& characters) {
  size_t begin = text.find_first_not_of(characters);
  if (begin == std::string::npos) {
    return characters.empty() ? text : std::string();
  }
  // A kept byte exists by now, so end is at least begin. Stripping spaces from "  a b " finds 2
  // and 4 and returns the three bytes "a b".
  size_t end = text.find_last_not_of(characters);
  return text.substr(begin, end - begin + 1);
}

std::string lowerAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return text;
}

// Bytes of multi-byte characters are 0x80 or above and never match, so UTF-8 text stays intact
// with an ASCII replacement.
std::string replacePunctuation(std::string text, char replacement) {
  for (char& c : text) {
    if (isAsciiPunctuation(static_cast<unsigned char>(c))) {
      c = replacement;
    }
  }
  return text;
}

// Works byte by byte, so "\r\n" becomes two replacements and the length is kept.
std::string replaceNewlines(std::string text, char replacement) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') {
      c = replacement;
    }
  }
  return text;
}

std::wstring toUnicode(const std::string& text) {
  // A 16-bit wchar_t would cut code points above U+FFFF.
  static_assert(sizeof(wchar_t) == 4, "code points need 32-bit wide chars");
  std::wstring result;
  result.reserve(text.size());
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t remaining = static_cast<utf8proc_ssize_t>(text.size());
  while (remaining > 0) {
    utf8proc_int32_t code_point;
    utf8proc_ssize_t used = utf8proc_iterate(bytes, remaining, &code_point);
    // Partial output is dropped. Callers cannot tell this result from that of an empty text.
    if (used <= 0) {
      return {};
    }
    result.push_back(static_cast<wchar_t>(code_point));
    bytes += used;
    remaining -= used;
  }
  return result;
}

std::string fromUnicode(const std::wstring& text) {
  std::string result;
  result.reserve(text.size());
  // Four bytes hold the longest UTF-8 sequence.
  utf8proc_uint8_t buffer[4];
  for (wchar_t c : text) {
    utf8proc_ssize_t n =
        utf8proc_encode_char(static_cast<utf8proc_int32_t>(c), buffer);
    if (n <= 0) {
      return {};
    }
    result.append(reinterpret_cast<const char*>(buffer),
                  static_cast<size_t>(n));
  }
  return result;
}

std::string normalizeNfd(const std::string& text) {
  utf8proc_uint8_t* output =
      utf8proc_NFD(reinterpret_cast<const utf8proc_uint8_t*>(text.c_str()));
  if (output == nullptr) {
    return {};
  }
  // utf8proc allocates the result with malloc, so it must be released with free; the owner does so
  // even if building the string throws.
  std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owned(output,
                                                                &std::free);
  return std::string(reinterpret_cast<const char*>(output));
}

// "it's [ok]" gives "it", "'", "s", "ok" and "]".
std::vector<std::string> tokenizeSentence(const std::string& text) {
  std::vector<std::string> tokens;
  forEachSentenceToken(
      text, [&](std::string_view token) { tokens.emplace_back(token); });
  return tokens;
}

// Reads bytes[0] at once, so remaining must be at least 1. code_point is left untouched when 0 is
// returned.
size_t decodeUtf8(const unsigned char* bytes, size_t remaining,
                  uint32_t& code_point) {
  const unsigned char b0 = bytes[0];
  auto cont = [&](size_t i) { return (bytes[i] & 0xC0) == 0x80; };
  if (b0 < 0x80) {
    code_point = b0;
    return 1;
  }
  // Rejects stray continuation bytes, the lead bytes 0xC0 and 0xC1 that could only start overlong
  // forms, and leads beyond U+10FFFF.
  if (b0 < 0xC2 || b0 > 0xF4) return 0;
  if (b0 < 0xE0) {
    // The length test comes first so that cont never reads past the end. C3 A9 gives (3 << 6) |
    // 0x29, which is 0xE9.
    if (remaining < 2 || !cont(1)) return 0;
    code_point = ((b0 & 0x1Fu) << 6) | (bytes[1] & 0x3Fu);
    return 2;
  }
  if (b0 < 0xF0) {
    if (remaining < 3 || !cont(1) || !cont(2)) return 0;
    // After 0xE0 a low second byte would encode a value below U+0800; after 0xED a high one would
    // encode a surrogate.
    if ((b0 == 0xE0 && bytes[1] < 0xA0) || (b0 == 0xED && bytes[1] > 0x9F)) {
      return 0;
    }
    code_point =
        ((b0 & 0x0Fu) << 12) | ((bytes[1] & 0x3Fu) << 6) | (bytes[2] & 0x3Fu);
    return 3;
  }
  if (remaining < 4 || !cont(1) || !cont(2) || !cont(3)) return 0;
  // The same check at the ends of the four-byte range: below U+10000 and above U+10FFFF.
  if ((b0 == 0xF0 && bytes[1] < 0x90) || (b0 == 0xF4 && bytes[1] > 0x8F)) {
    return 0;
  }
  code_point = ((b0 & 0x07u) << 18) | ((bytes[1] & 0x3Fu) << 12) |
               ((bytes[2] & 0x3Fu) << 6) | (bytes[3] & 0x3Fu);
  return 4;
}

bool isValidUtf8(std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  uint32_t code_point = 0;
  for (size_t i = 0; i < n;) {
    if (bytes[i] < 0x80) {
      i++;
      continue;
    }
    size_t used = decodeUtf8(bytes + i, n - i, code_point);
    if (used == 0) return false;
    i += used;
  }
  return true;
}

std::vector<std::string> charKGrams(std::string_view word, uint32_t k) {
  // Must come before the scan: with k 0 it would produce empty grams.
  checkPositive(k, "k for Char-k grams");
  std::vector<std::string> grams;
  // The test keeps the unsigned subtraction from wrapping for a word shorter than k.
  if (word.size() >= k) grams.reserve(word.size() - k + 1);
  forEachCharKGram(word, k,
                   [&](std::string_view gram) { grams.emplace_back(gram); });
  return grams;
}

// A word that passes the minimum but is shorter than k appears whole: "ab" and "abcd" with k 3 and
// minimum 2 give "ab", "abc", "bcd". k is checked only when some word is long enough.
std::vector<std::string> wordCharKGrams(const std::vector<std::string>& words,
                                        uint32_t k, uint64_t min_word_length) {
  checkPositive(min_word_length, "min_word_length");
  std::vector<std::string> grams;
  for (const auto& word : words) {
    if (word.size() >= min_word_length) {
      auto word_grams = charKGrams(word, k);
      for (auto& gram : word_grams) {
        grams.push_back(std::move(gram));
      }
    }
  }
  return grams;
}

}  // namespace velmora::text
