/*
 * Corrects text of several words on top of lookup. lookupPhrase takes the words as typed and
 * decides for each whether to keep, correct, split or join it with the one before. segmentWords
 * ignores the given spacing and finds the best cuts by dynamic programming over byte positions.
 * Both weigh choices by edit distance and by counts relative to the fixed corpus size.
 */
#include <velmora/text/SymSpell.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <string>

namespace velmora::text {

namespace {

// Counts are scored against a fixed corpus size N; this is the double nearest
// to 1 / N.
constexpr double kInverseCorpusSize = 9.75697076484373e-13;
constexpr double kCorpusSize = 1024908267229.0;
constexpr double kTenOverCorpusSize = 9.756970764843732e-12;

// Truncation toward zero that saturates instead of overflowing.
int64_t truncateCount(double value) {
  // Written as a negation so that NaN, which fails every comparison, also lands here and becomes
  // 0. The limits lie just inside the int64_t range, as casting a double beyond it is undefined.
  if (!(value > -9.2e18)) {
    return value != value ? 0 : INT64_MIN;
  }
  if (value >= 9.2e18) {
    return INT64_MAX;
  }
  return static_cast<int64_t>(value);
}

// Drops tenfold with each byte: 1 for a one-byte term, and 0 from two bytes on, as 0.1 is
// truncated.
int64_t estimatedCount(size_t length) {
  return truncateCount(10.0 / std::pow(10.0, static_cast<double>(length)));
}

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' ||
         c == '\r';
}

}  // namespace

std::vector<Suggestion> SymSpell::lookupPhrase(const std::string& input,
                                               int32_t maxEditDistance) const {
  const std::vector<std::string> terms = extractWords(input);
  DistanceSelector selector(_distanceAlgorithm);
  auto unmatched = [&](const std::string& term) {
    return Suggestion{term, maxEditDistance + 1, estimatedCount(term.size())};
  };

  std::vector<Suggestion> parts;
  bool merged = false;
  for (size_t i = 0; i < terms.size(); i++) {
    const std::string& t = terms[i];
    std::vector<Suggestion> suggestions =
        lookup(t, LookupMode::Best, maxEditDistance);

    // Joining compares the last part with the term before this one, so it is skipped right after a
    // join, when that part already covers two terms.
    if (i > 0 && !merged) {
      std::vector<Suggestion> combined =
          lookup(terms[i - 1] + t, LookupMode::Best, maxEditDistance);
      if (!combined.empty()) {
        const Suggestion& best1 = parts.back();
        Suggestion best2 = suggestions.empty() ? unmatched(t) : suggestions[0];
        int32_t d1 = best1.distance + best2.distance;
        // Joining costs one edit for the removed space. On a tie the joined word must be more
        // frequent than the pair would be by chance: two words counted 1000000000 each are
        // expected together about 975697 times.
        if (d1 >= 0 && (combined[0].distance + 1 < d1 ||
                        (combined[0].distance + 1 == d1 &&
                         static_cast<double>(best1.count) * kInverseCorpusSize *
                                 static_cast<double>(best2.count) <
                             static_cast<double>(combined[0].count)))) {
          combined[0].distance++;
          parts.back() = std::move(combined[0]);
          merged = true;
          continue;
        }
      }
    }
    merged = false;

    // An exact word is never split, and a single byte cannot be.
    if (!suggestions.empty() &&
        (suggestions[0].distance == 0 || t.size() == 1)) {
      parts.push_back(std::move(suggestions[0]));
      continue;
    }
    // A count of 0 marks that there is no candidate yet.
    Suggestion best = suggestions.empty() ? Suggestion{} : suggestions[0];
    if (t.size() < 2) {
      parts.push_back(unmatched(t));
      continue;
    }
    for (size_t j = 1; j < t.size(); j++) {
      const std::string part1 = t.substr(0, j);
      const std::string part2 = t.substr(j);
      std::vector<Suggestion> s1 =
          lookup(part1, LookupMode::Best, maxEditDistance);
      if (s1.empty()) {
        continue;
      }
      std::vector<Suggestion> s2 =
          lookup(part2, LookupMode::Best, maxEditDistance);
      if (s2.empty()) {
        continue;
      }
      Suggestion split;
      split.word = s1[0].word + " " + s2[0].word;
      // Measured against the term with the new space included, so the space counts as an edit. A
      // negative result means the limit was exceeded.
      int32_t d2 = selector.distance(t, split.word, maxEditDistance);
      if (d2 < 0) {
        d2 = maxEditDistance + 1;
      }
      if (best.count != 0) {
        if (d2 > best.distance) {
          continue;
        }
        if (d2 < best.distance) {
          // Forgetting the farther candidate lets a closer split win with any positive count, as
          // the comparison below looks at counts alone.
          best = Suggestion{};
        }
      }
      split.distance = d2;
      auto bigram = _bigramCounts.find(split.word);
      if (bigram != _bigramCounts.end()) {
        split.count = bigram->second;
        const bool joinsToTerm = s1[0].word + s2[0].word == t;
        if (!suggestions.empty()) {
          if (joinsToTerm) {
            // Raises a known pair that spells the term exactly above the single-word correction: a
            // bigram count of 40 against a correction counted 100 becomes 102. A pair that merely
            // contains the correction gets one more than it, so the exact split ranks higher.
            split.count = std::max(split.count, suggestions[0].count + 2);
          } else if (s1[0].word == suggestions[0].word ||
                     s2[0].word == suggestions[0].word) {
            split.count = std::max(split.count, suggestions[0].count + 1);
          }
        } else if (joinsToTerm) {
          split.count =
              std::max(split.count, std::max(s1[0].count, s2[0].count) + 2);
        }
      } else {
        // An unseen pair is rated by chance and never above the rarest bigram. Two words counted
        // 1000000 each give 0.97, truncated to 0, and such a split is not taken.
        split.count = std::min(_minBigramCount,
                               truncateCount(static_cast<double>(s1[0].count) *
                                             kInverseCorpusSize *
                                             static_cast<double>(s2[0].count)));
      }
      if (split.count > best.count) {
        best = std::move(split);
      }
    }
    parts.push_back(best.count != 0 ? std::move(best) : unmatched(t));
  }

  std::string text;
  double count = kCorpusSize;
  for (const Suggestion& part : parts) {
    text += part.word;
    text += ' ';
    // Each part multiplies in its share of the corpus, so a single part ends near its own count,
    // and one part with count 0 makes the whole phrase 0.
    count = count * kInverseCorpusSize * static_cast<double>(part.count);
  }
  while (!text.empty() && isSpace(text.back())) {
    text.pop_back();
  }
  Suggestion result;
  // Compares with the input as typed instead of adding up the parts' distances, so bytes that
  // extractWords dropped count too.
  result.distance = selector.distance(input, text, INT32_MAX);
  result.word = std::move(text);
  result.count = truncateCount(count);
  return {std::move(result)};
}

// Tries each start j with each segment length k and keeps the best cut per end position. No
// segment exceeds maxSegmentLength, so a ring of that many entries, or fewer for a short input, is
// enough.
Segmentation SymSpell::segmentWords(const std::string& input,
                                    int32_t maxEditDistance,
                                    uint32_t maxSegmentLength) const {
  const auto len = static_cast<uint32_t>(input.size());
  const uint32_t size = std::min(len, maxSegmentLength);
  if (size == 0) {
    return Segmentation{};
  }
  // Circular: entry (e - 1) mod size holds the best cut of the first e bytes.
  std::vector<Segmentation> best(size);
  uint32_t c = UINT32_MAX;  // (j - 1) mod size while position j is processed
  for (uint32_t j = 0; j < len; j++) {
    const uint32_t longest = std::min(len - j, maxSegmentLength);
    for (uint32_t k = 1; k <= longest; k++) {
      std::string part = input.substr(j, k);
      int32_t separatorCost = 1;
      // A leading space already separates the segment and costs nothing, otherwise inserting one
      // costs 1. Whitespace further inside is removed at one edit each: " ab c" becomes "abc" with
      // distance 1.
      if (isSpace(part[0])) {
        part.erase(0, 1);
        separatorCost = 0;
      }
      const size_t before = part.size();
      part.erase(std::remove_if(part.begin(), part.end(), isSpace), part.end());
      auto partDistance = static_cast<int32_t>(before - part.size());

      std::vector<Suggestion> results =
          lookup(part, LookupMode::Best, maxEditDistance);
      std::string correction;
      double partLog;
      if (!results.empty()) {
        correction = results[0].word;
        partDistance += results[0].distance;
        partLog = std::log10(static_cast<double>(results[0].count) *
                             kInverseCorpusSize);
      } else {
        correction = part;
        partDistance += static_cast<int32_t>(part.size());
        // An unknown segment gets less likely tenfold per byte, so three bytes score about -14.
        // This keeps long unknown runs from beating known words.
        partLog = std::log10(kTenOverCorpusSize /
                             std::pow(10.0, static_cast<double>(part.size())));
      }

      // At j = 0 the sum wraps around, so k = 1 lands on entry 0.
      const uint32_t target = (k + c) % size;
      if (j == 0) {
        // The first segment has no separator in front, so separatorCost is left out.
        best[target] = {part, correction, partDistance, partLog};
        continue;
      }
      const Segmentation& previous = best[c];
      const Segmentation& current = best[target];
      const int32_t joined =
          previous.totalDistance + separatorCost + partDistance;
      // At full segment length the target is the entry previous itself occupies, whose end
      // position is now out of reach, so it is overwritten unconditionally. Otherwise the smaller
      // distance wins. The higher probability decides when totals are equal, or differ only by the
      // inserted space.
      if (k == maxSegmentLength ||
          ((previous.totalDistance + partDistance == current.totalDistance ||
            joined == current.totalDistance) &&
           current.logProbability < previous.logProbability + partLog) ||
          joined < current.totalDistance) {
        // Built completely before the assignment, because previous and the target can be the same
        // entry.
        Segmentation replacement{previous.segmentedText + " " + part,
                                 previous.correctedText + " " + correction,
                                 joined, previous.logProbability + partLog};
        best[target] = std::move(replacement);
      }
    }
    c = c + 1 == size ? 0 : c + 1;
  }
  return best[c];
}

}  // namespace velmora::text
