/*
 * Turns token text or strings into 32-bit ids and expands id sequences into hashed combinations of
 * neighbours or pairs. The steps are separate functions over plain id vectors, so a caller can
 * chain them: obtain ids, combine them, reduce them with mod, then count repeats. Combining
 * depends on the order of the ids, so it has to come before sumRepeatedIndices, which sorts its
 * input. No state is kept between calls.
 */
#include <velmora/dataset/TokenEncoding.h>

#include <velmora/dataset/NumberParsing.h>
#include <velmora/text/StringManipulation.h>
#include <velmora/utils/QuotedText.h>

#include <algorithm>
#include <stdexcept>

namespace velmora::dataset::token_encoding {

// Ids a, b, c with n = 2 give a, b, c, h(a,b), h(b,c). With n below 2, or fewer ids than n, the
// input comes back unchanged.
std::vector<uint32_t> ngrams(std::vector<uint32_t> ids, uint32_t n) {
  if (n < 2 || ids.size() < n) {
    return ids;
  }
  // Fixed before the loop appends, so windows cover the original ids and not the hashes added
  // behind them.
  const size_t len = ids.size();
  ids.reserve(len + len - n + 1);
  for (size_t i = 0; i + n <= len; i++) {
    uint32_t h = ids[i];
    for (size_t j = i + 1; j < i + n; j++) {
      h = combineHashes(h, ids[j]);
    }
    ids.push_back(h);
  }
  return ids;
}

std::vector<uint32_t> pairgrams(const uint32_t* ids, uint32_t len) {
  std::vector<uint32_t> result;
  // Computed in 64 bits because the product can pass 32 bits for a long input. Three ids give 3 *
  // 4 / 2 = 6 pairs, each id's pair with itself included.
  result.reserve(uint64_t{len} * (uint64_t{len} + 1) / 2);
  for (uint32_t i = 0; i < len; i++) {
    for (uint32_t j = 0; j <= i; j++) {
      result.push_back(combineHashes(ids[j], ids[i]));
    }
  }
  return result;
}

std::vector<uint32_t> unigramsAndPairgrams(const uint32_t* ids, uint32_t len,
                                           uint32_t offset) {
  std::vector<uint32_t> result(ids, ids + len);
  result.reserve(uint64_t{len} + uint64_t{len} * (len == 0 ? 0 : len - 1) / 2);
  // The remainder is at most range - 1, so adding the offset tops out at 0xFFFFFFFE and pair ids
  // stay clear of ids below the offset. An offset of 0xFFFFFFFF makes the range 0, which must not
  // reach the modulo.
  const uint32_t range = 0xFFFFFFFFu - offset;
  for (uint32_t i = 1; i < len; i++) {
    for (uint32_t j = 0; j < i; j++) {
      uint32_t h = combineHashes(ids[j], ids[i]);
      result.push_back((range == 0 ? h : h % range) + offset);
    }
  }
  return result;
}

std::vector<uint32_t> tokenIds(std::string_view text,
                               std::string_view field) {
  std::vector<uint32_t> ids;
  const char* pos = text.data();
  const char* end = pos + text.size();
  auto space = [](char c) {
    return text::isAsciiWhitespace(static_cast<unsigned char>(c));
  };
  while (pos < end) {
    while (pos < end && space(*pos)) pos++;
    const char* start = pos;
    while (pos < end && !space(*pos)) pos++;
    // Nothing but white space was left, so trailing blanks end the loop without an empty piece
    // being parsed. Empty text gives no ids.
    if (start == pos) {
      break;
    }
    uint32_t id;
    const std::string_view piece(start, pos - start);
    if (!numbers::readToken(piece, id)) {
      std::string where = field.empty()
                              ? std::string()
                              : " in field " + quotedText(field);
      std::string reason = numbers::isFraction(piece)
                               ? ": " + std::string(piece) +
                                     " is not a whole number."
                               : ".";
      throw std::invalid_argument(
          "Expected decimal token ids separated by white space" + where +
          ", found " + quotedText(text) + reason);
    }
    ids.push_back(id);
  }
  return ids;
}

std::vector<uint32_t> hashTokens(const std::vector<std::string>& tokens) {
  std::vector<uint32_t> ids;
  ids.reserve(tokens.size());
  for (const auto& token : tokens) {
    ids.push_back(hashToken(token));
  }
  return ids;
}

std::unordered_map<uint32_t, std::string> unigramHashToWord(
    const std::vector<std::string>& tokens) {
  auto ids = hashTokens(tokens);
  std::unordered_map<uint32_t, std::string> words;
  words.max_load_factor(1.0);
  for (size_t i = 0; i < tokens.size(); i++) {
    words[ids[i]] = tokens[i];
  }
  return words;
}

void mod(std::vector<uint32_t>& ids, uint32_t dim) {
  if (dim == 0) {
    return;
  }
  for (auto& id : ids) {
    id %= dim;
  }
}

// Ids 5, 2, 5 give (2, 1) and (5, 2), and the caller's vector is left sorted as 2, 5, 5.
std::vector<std::pair<uint32_t, float>> sumRepeatedIndices(
    std::vector<uint32_t>& ids) {
  std::vector<std::pair<uint32_t, float>> counts;
  forEachRepeatedIndex(
      ids, [&](uint32_t id, float count) { counts.emplace_back(id, count); });
  return counts;
}

}  // namespace velmora::dataset::token_encoding
