/*
 * Searches for near words by taking bytes off the input's prefix, shortest deletions first, and
 * looking up each result's hash in _deletes. Words found there pass a row of cheap length and
 * content tests before the costly distance is computed. The bound on distance ties the steps
 * together: each closer hit lowers it, except in AllWithin, and so cuts off both words and further
 * deletes.
 */
#include <velmora/text/SymSpell.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <stdexcept>
#include <string_view>

namespace velmora::text {

// Scans word forward only, within its prefix. False proves that deleted cannot come from that
// prefix by dropping bytes. True proves nothing, and lookup goes on to measure the distance.
bool SymSpell::deleteFitsPrefix(std::string_view deleted, int32_t deletedLen,
                                std::string_view word, int32_t wordLen) const {
  if (deletedLen == 0) {
    return true;
  }
  int32_t limit = std::min(_prefixLength, wordLen);
  int32_t j = 0;
  for (int32_t i = 0; i < deletedLen; i++) {
    char c = deleted[i];
    while (j < limit && word[j] != c) {
      j++;
    }
    if (j == limit) {
      return false;
    }
  }
  return true;
}

std::vector<Suggestion> SymSpell::lookup(const std::string& input,
                                         LookupMode mode,
                                         int32_t maxEditDistance,
                                         bool includeUnmatched) const {
  // The unsigned comparison also refuses negative values, since -1 becomes 4294967295. A larger
  // distance than the dictionary's cannot be served, as the index was not built for it.
  if (static_cast<uint32_t>(maxEditDistance) >
      static_cast<uint32_t>(_maxDictionaryEditDistance)) {
    throw std::invalid_argument("maxEditDistance");
  }
  std::vector<Suggestion> result;
  const auto inputLen = static_cast<int32_t>(input.size());
  auto finish = [&]() {
    if (includeUnmatched && result.empty()) {
      result.push_back({input, maxEditDistance + 1, 0});
    }
    return std::move(result);
  };

  // The distance is at least the difference in length. With a longest word of 10 bytes and a limit
  // of 2, an input of 13 bytes can match nothing.
  if (static_cast<uint32_t>(_maxDictionaryWordLength) +
          static_cast<uint32_t>(maxEditDistance) <
      static_cast<uint32_t>(input.size())) {
    return finish();
  }
  auto exact = _words.find(input);
  if (exact != _words.end()) {
    result.push_back({input, 0, exact->second});
    if (mode != LookupMode::AllWithin) {
      return finish();
    }
  }
  if (maxEditDistance == 0) {
    return finish();
  }

  // Working state of this call only: the dictionary is read, never written.
  const std::string_view inputView(input);
  // Room for the deletes of a typical prefix, so the sets rarely rehash.
  std::unordered_set<std::string_view> checked(64);
  // Holds views into the input and into the index's own strings, so neither may change while the
  // call runs.
  checked.insert(inputView);
  std::deque<std::string> queue;  // never moves its strings
  std::unordered_set<std::string_view> queued(64);
  int32_t bound = maxEditDistance;
  const int32_t inputPrefixLen = std::min(inputLen, _prefixLength);
  queue.push_back(input.substr(0, inputPrefixLen));
  DistanceSelector selector(_distanceAlgorithm);
  const bool allWithin = mode == LookupMode::AllWithin;

  for (size_t cursor = 0; cursor < queue.size(); cursor++) {
    const std::string_view c = queue[cursor];
    const auto cLen = static_cast<int32_t>(c.size());
    const int32_t lengthDiff = inputPrefixLen - cLen;
    // The queue runs from long to short, because each delete is appended behind the strings of its
    // parent's length. Once one candidate lacks too many bytes, the rest do too.
    if (lengthDiff > bound) {
      if (allWithin) {
        continue;
      }
      break;
    }

    if (_deletes) {
      auto found = _deletes->find(deleteHash(c));
      if (found != _deletes->end()) {
        for (const std::string& word : found->second) {
          const std::string_view s(word);
          const auto sLen = static_cast<int32_t>(s.size());
          if (s == inputView) {
            continue;
          }
          // Drops words whose length alone puts them out of reach, and words that only share the
          // hash: a delete is never longer than its word, and at equal length it must be the word
          // itself.
          if (std::abs(sLen - inputLen) > bound || sLen < cLen ||
              (sLen == cLen && s != c)) {
            continue;
          }
          const int32_t sPrefixLen = std::min(sLen, _prefixLength);
          if (sPrefixLen > inputPrefixLen && sPrefixLen - cLen > bound) {
            continue;
          }
          int32_t distance;
          if (cLen == 0) {
            // Nothing of the input's prefix is left, so no byte counts as kept: "ab" against "xyz"
            // gives 3.
            distance = std::max(inputLen, sLen);
            if (!checked.insert(s).second || distance > bound) {
              continue;
            }
          } else if (sLen == 1) {
            // A word of one byte needs no full computation: "a" is 2 from "cat", where it can be
            // kept, and "x" is 3.
            distance = inputView.find(s[0]) == std::string_view::npos
                           ? inputLen
                           : inputLen - 1;
            if (!checked.insert(s).second || distance > bound) {
              continue;
            }
          } else {
            // The candidate has spent the whole edit allowance inside the prefix, so the tails
            // must agree, save for a swap at their first byte. With prefix length 7 and lengths 10
            // and 11, m is 3 and the last two bytes must be equal.
            if (_prefixLength == cLen + maxEditDistance) {
              const int32_t m = std::min(inputLen, sLen) - _prefixLength;
              if ((m > 1 && inputView.substr(inputLen - m + 1) !=
                                s.substr(sLen - m + 1)) ||
                  (m > 0 && input[inputLen - m] != s[sLen - m] &&
                   (input[inputLen - m - 1] != s[sLen - m] ||
                    input[inputLen - m] != s[sLen - m - 1]))) {
                continue;
              }
            }
            // A word refused here is not yet in checked, so another candidate may still bring it
            // up.
            if (!allWithin && !deleteFitsPrefix(c, cLen, s, sLen)) {
              continue;
            }
            if (!checked.insert(s).second) {
              continue;
            }
            distance = selector.distance(inputView, s, bound);
            if (distance < 0) {
              continue;
            }
          }
          if (distance > bound) {
            continue;
          }
          auto countIt = _words.find(word);
          const int64_t count = countIt == _words.end() ? 0 : countIt->second;
          if (result.empty()) {
            if (!allWithin) {
              bound = distance;
            }
            result.push_back({word, distance, count});
            continue;
          }
          switch (mode) {
            case LookupMode::Best:
              // The distance is at most bound here, so the second test decides between equally
              // close words. On equal counts the first one found stays.
              if (distance < bound || count > result[0].count) {
                bound = distance;
                result[0] = {word, distance, count};
              }
              break;
            case LookupMode::AllClosest:
              if (distance < bound) {
                result.clear();
              }
              bound = distance;
              result.push_back({word, distance, count});
              break;
            case LookupMode::AllWithin:
              result.push_back({word, distance, count});
              break;
          }
        }
      }
    }

    if (lengthDiff < maxEditDistance && cLen <= _prefixLength &&
        (allWithin || lengthDiff < bound)) {
      for (int32_t p = 0; p < cLen; p++) {
        std::string deleted;
        deleted.reserve(cLen - 1);
        deleted.append(c.substr(0, p));
        deleted.append(c.substr(p + 1));
        // Repeated bytes give the same delete twice, as "aab" does with "ab".
        if (queued.count(deleted) == 0) {
          queue.push_back(std::move(deleted));
          // The view must be of the string now in the queue, since deleted has been moved from.
          queued.insert(queue.back());
        }
      }
    }
  }

  if (result.size() > 1) {
    std::sort(result.begin(), result.end());
  }
  return finish();
}

}  // namespace velmora::text
