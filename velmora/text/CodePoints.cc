/*
 * Classifies code points through utf8proc's Unicode categories and builds the text cleaning and
 * splitting steps on those tests. The functions keep no state, and those on strings return new
 * ones. cleanText relies on isControl and isWhitespace agreeing about tabs and line breaks, and
 * splitOnPunctuation on isPunctuation.
 */
#include <velmora/text/CodePoints.h>

#include <velmora/text/StringManipulation.h>

#include <utf8proc.h>

namespace velmora::text {

namespace {

utf8proc_category_t category(wchar_t c) {
  return utf8proc_category(static_cast<utf8proc_int32_t>(c));
}

bool inSet(wchar_t c, const std::wstring& set) {
  return set.find(c) != std::wstring::npos;
}

}  // namespace

// Tab, newline and carriage return are in category Cc, but count as whitespace here; without the
// exception cleanText would delete them and join the words around them.
bool isControl(wchar_t c) {
  if (c == L'\t' || c == L'\n' || c == L'\r') {
    return false;
  }
  auto cat = category(c);
  return cat == UTF8PROC_CATEGORY_CC || cat == UTF8PROC_CATEGORY_CF;
}

bool isWhitespace(wchar_t c) {
  if (c == L'\t' || c == L'\n' || c == L'\r' || c == L' ') {
    return true;
  }
  return category(c) == UTF8PROC_CATEGORY_ZS;
}

// The ASCII ranges are listed because Unicode files some of these characters, such as $, + and ^,
// under symbols, which the categories below do not cover.
bool isPunctuation(wchar_t c) {
  if ((c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) ||
      (c >= 0x5B && c <= 0x60) || (c >= 0x7B && c <= 0x7E)) {
    return true;
  }
  switch (category(c)) {
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
      return true;
    default:
      return false;
  }
}

// Covers ideograph blocks only; Japanese kana and Korean Hangul fall outside these ranges.
bool isChineseChar(wchar_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) ||
         (c >= 0x20000 && c <= 0x2A6DF) || (c >= 0x2A700 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

// Maps one code point to one, so the length and every index stay the same.
std::wstring lowerWide(const std::wstring& text) {
  std::wstring result(text.size(), L'\0');
  for (size_t i = 0; i < text.size(); i++) {
    result[i] = static_cast<wchar_t>(
        utf8proc_tolower(static_cast<utf8proc_int32_t>(text[i])));
  }
  return result;
}

// A text made only of characters from the set gives an empty string, as both loops stop where
// begin meets end.
std::wstring stripWide(const std::wstring& text, const std::wstring& set) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && inSet(text[begin], set)) begin++;
  while (end > begin && inSet(text[end - 1], set)) end--;
  return text.substr(begin, end - begin);
}

// Runs of separators yield no empty pieces: " a  b " split on spaces gives "a" and "b".
std::vector<std::wstring> splitWide(const std::wstring& text,
                                    const std::wstring& separators) {
  std::vector<std::wstring> pieces;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && inSet(text[i], separators)) i++;
    size_t start = i;
    while (i < text.size() && !inSet(text[i], separators)) i++;
    if (i > start) {
      pieces.push_back(text.substr(start, i - start));
    }
  }
  return pieces;
}

std::vector<std::wstring> splitOnWhitespaceWide(const std::wstring& text) {
  if (stripWide(text, whitespaceCharsWide).empty()) {
    return {};
  }
  return splitWide(text, whitespaceCharsWide);
}

// Drops nonspacing marks, so "e" followed by U+0301 becomes "e", while the single code point
// U+00E9 stays, as nothing is decomposed here.
std::wstring cleanText(const std::wstring& text) {
  std::wstring result;
  result.reserve(text.size());
  for (wchar_t c : text) {
    if (c == 0 || c == 0xFFFD || isControl(c) ||
        category(c) == UTF8PROC_CATEGORY_MN) {
      continue;
    }
    result.push_back(isWhitespace(c) ? L' ' : c);
  }
  return result;
}

// Each punctuation character becomes a piece of its own: "a,b!" gives "a", ",", "b", "!".
std::vector<std::wstring> splitOnPunctuation(const std::wstring& text) {
  std::vector<std::wstring> pieces;
  std::wstring current;
  for (wchar_t c : text) {
    if (isPunctuation(c)) {
      if (!current.empty()) {
        pieces.push_back(std::move(current));
        // A moved-from string has an unspecified value, so it is cleared before reuse.
        current.clear();
      }
      pieces.emplace_back(1, c);
    } else {
      current.push_back(c);
    }
  }
  if (!current.empty()) {
    pieces.push_back(std::move(current));
  }
  return pieces;
}

}  // namespace velmora::text
