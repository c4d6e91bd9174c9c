#pragma once

// Allocation-free scanners behind the splitting functions, for hot paths that
// only need to look at each piece once (hashing a row's tokens).

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace velmora::text {

// Calls visit(piece) for every maximal run of bytes other than the delimiter.
template <class Visit>
void forEachPiece(std::string_view text, char delimiter, Visit&& visit) {
  const char* pos = text.data();
  const char* end = pos + text.size();
  while (pos < end) {
    while (pos < end && *pos == delimiter) pos++;
    const char* start = pos;
    while (pos < end && *pos != delimiter) pos++;
    if (pos > start) {
      visit(std::string_view(start, static_cast<size_t>(pos - start)));
    }
  }
}

// Calls visit(gram) for the substrings of k bytes at every offset; a word
// shorter than k is one gram, an empty word none. k must be positive.
template <class Visit>
void forEachCharKGram(std::string_view word, uint32_t k, Visit&& visit) {
  if (word.empty()) return;
  if (word.size() < k) {
    visit(word);
    return;
  }
  for (size_t start = 0; start + k <= word.size(); start++) {
    visit(word.substr(start, k));
  }
}

// Length of the valid UTF-8 sequence at bytes[0..remaining) and its code
// point; 0 for an invalid or cut sequence (overlong forms, surrogates and
// values past U+10FFFF included).
size_t decodeUtf8(const unsigned char* bytes, size_t remaining,
                  uint32_t& code_point);

// Whether the whole text is valid UTF-8 in the sense of decodeUtf8.
bool isValidUtf8(std::string_view text);

// A word character of the sentence tokenizer: ASCII letters and digits and
// the Latin-1 letters.
inline bool isSentenceWordChar(uint32_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
         (c >= '0' && c <= '9') || (c >= 0xC0 && c <= 0xD6) ||
         (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0xFF);
}

// Calls visit(token) for the word runs and single other characters of the
// text (skipping ASCII white space and "["), as byte ranges of the text.
// Text that is not valid UTF-8 yields no token at all: it is checked whole
// before the first visit.
template <class Visit>
void forEachSentenceToken(std::string_view text, Visit&& visit) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  if (!isValidUtf8(text)) return;
  uint32_t c = 0;
  auto next = [&](size_t i, uint32_t& cp) -> size_t {
    if (bytes[i] < 0x80) {
      cp = bytes[i];
      return 1;
    }
    return decodeUtf8(bytes + i, n - i, cp);
  };
  size_t i = 0;
  while (i < n) {
    size_t used = next(i, c);
    if (isSentenceWordChar(c)) {
      size_t end = i + used;
      while (end < n) {
        size_t more = next(end, c);
        if (!isSentenceWordChar(c)) break;
        end += more;
      }
      visit(text.substr(i, end - i));
      i = end;
    } else {
      bool skip = c == '[' || c == ' ' || (c >= '\t' && c <= '\r');
      if (!skip) visit(text.substr(i, used));
      i += used;
    }
  }
}

}  // namespace velmora::text
