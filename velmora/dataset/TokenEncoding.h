#pragma once

#include <velmora/hashing/HashUtils.h>
#include <velmora/hashing/MurmurHash.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

// Conversions of tokens to 32-bit feature ids. Pairs of ids combine with
// hashing::combineHashes, the earlier id as the seed.
namespace velmora::dataset::token_encoding {

using hashing::combineHashes;

inline constexpr uint32_t kTokenHashSeed = 341;

// The ids followed by one combined id per window of n consecutive ids.
std::vector<uint32_t> ngrams(std::vector<uint32_t> ids, uint32_t n);

// combineHashes(ids[j], ids[i]) for every j <= i.
std::vector<uint32_t> pairgrams(const uint32_t* ids, uint32_t len);

// The ids, then the pairs j < i reduced into [offset, 0xFFFFFFFE].
std::vector<uint32_t> unigramsAndPairgrams(const uint32_t* ids, uint32_t len,
                                           uint32_t offset);

// The ids of a text of whole decimal numbers below 2^32 separated by white
// space. A piece that is no such number (a sign, other text, a value past 32
// bits) is refused, naming the field when one is given.
std::vector<uint32_t> tokenIds(std::string_view text,
                               std::string_view field = {});

// MurmurHash3 of one token with seed 341.
inline uint32_t hashToken(std::string_view token) {
  return hashing::MurmurHash(token.data(), static_cast<uint32_t>(token.size()),
                             kTokenHashSeed);
}

// MurmurHash3 of each string with seed 341.
std::vector<uint32_t> hashTokens(const std::vector<std::string>& tokens);

// Hash to string; a later string with the same hash wins.
std::unordered_map<uint32_t, std::string> unigramHashToWord(
    const std::vector<std::string>& tokens);

// id mod dim in place; a dim of 0 leaves the ids.
void mod(std::vector<uint32_t>& ids, uint32_t dim);

// Sorts ids in place and calls visit(id, count) for each distinct id in
// ascending order, the count as a float.
template <class Visit>
void forEachRepeatedIndex(std::vector<uint32_t>& ids, Visit&& visit) {
  // A row's few ids sort fastest by plain insertion.
  if (ids.size() <= 32) {
    for (size_t i = 1; i < ids.size(); i++) {
      uint32_t id = ids[i];
      size_t j = i;
      for (; j > 0 && ids[j - 1] > id; j--) {
        ids[j] = ids[j - 1];
      }
      ids[j] = id;
    }
  } else {
    std::sort(ids.begin(), ids.end());
  }
  size_t run_start = 0;
  for (size_t i = 1; i <= ids.size(); i++) {
    if (i == ids.size() || ids[i] != ids[run_start]) {
      visit(ids[run_start], static_cast<float>(i - run_start));
      run_start = i;
    }
  }
}

// Sorts ids in place and counts each distinct id.
std::vector<std::pair<uint32_t, float>> sumRepeatedIndices(
    std::vector<uint32_t>& ids);

}  // namespace velmora::dataset::token_encoding
