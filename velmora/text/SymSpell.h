/*
 * Finds the dictionary words near a given string by comparing deletes: strings made by dropping
 * bytes from a word's prefix or from the input's prefix. Loaders pass words to addEntry with a
 * DeleteStaging, and commitStaging must follow before lookup can reach those words through
 * _deletes. lookup turns candidates into suggestions with counts from _words, and lookupPhrase and
 * segmentWords call it for each piece of a longer text. Bigram counts serve lookupPhrase alone.
 * Lengths are counted in bytes throughout.
 */
#pragma once

#include <velmora/archive/Archive.h>
#include <velmora/archive/BinaryArchivesFwd.h>
#include <velmora/text/DeleteStaging.h>
#include <velmora/text/EditDistance.h>

#include <cstdint>
#include <istream>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace velmora::text {

struct Suggestion {
  std::string word;
  int32_t distance = 0;
  int64_t count = 0;

  // Closer first, then more frequent, then by bytes.
  bool operator<(const Suggestion& other) const {
    if (distance != other.distance) {
      return distance < other.distance;
    }
    if (count != other.count) {
      return count > other.count;
    }
    // Words are unique within one lookup, so this last key gives AllClosest and AllWithin results
    // one fixed order, whatever order the index yielded them in.
    return word < other.word;
  }
};

// Best keeps one word, the closest found and among equals the one with the highest count.
// AllClosest keeps all words found at the smallest distance, and AllWithin those up to the
// caller's limit. The first two let lookup narrow its search as it goes, while AllWithin cannot.
enum class LookupMode : int32_t { Best = 0, AllClosest = 1, AllWithin = 2 };

// Both texts hold the same pieces, joined by single spaces: as typed without their whitespace, and
// as corrected. The distance includes spaces that had to be inserted, and the probability is a sum
// of base-10 logarithms, one per piece.
struct Segmentation {
  std::string segmentedText;
  std::string correctedText;
  int32_t totalDistance = 0;
  double logProbability = 0.0;
};

// Symmetric-delete spelling dictionary. Built on one thread; afterwards any
// number of lookups may read it at once, as they keep all their state per
// call and never write into it.
class SymSpell {
 public:
  SymSpell(int32_t initialCapacity, int32_t maxDictionaryEditDistance,
           int32_t prefixLength, int32_t countThreshold, unsigned compactLevel);
  explicit SymSpell(const ar::Archive& archive);

  ar::ConstArchivePtr toArchive() const;

  // The older binary form: the fields in order, read over a constructed
  // engine and checked as the constructor checks its arguments.
  void save(ar::BinaryOutputArchive& archive) const;
  void load(ar::BinaryInputArchive& archive);

  // Enters or counts one word; true when it became a dictionary word.
  bool addEntry(const std::string& word, int64_t count, DeleteStaging* staging);
  std::unordered_set<std::string> prefixDeletes(const std::string& word) const;
  int32_t deleteHash(std::string_view s) const;
  void commitStaging(const DeleteStaging& staging);
  void clearBelowThresholdWords() { _belowThresholdWords.clear(); }

  std::vector<Suggestion> lookup(const std::string& input, LookupMode mode,
                                 int32_t maxEditDistance,
                                 bool includeUnmatched) const;
  std::vector<Suggestion> lookup(const std::string& input, LookupMode mode,
                                 int32_t maxEditDistance) const {
    return lookup(input, mode, maxEditDistance, false);
  }
  std::vector<Suggestion> lookup(const std::string& input,
                                 LookupMode mode) const {
    return lookup(input, mode, _maxDictionaryEditDistance, false);
  }
  bool deleteFitsPrefix(std::string_view deleted, int32_t deletedLen,
                        std::string_view word, int32_t wordLen) const;

  std::vector<Suggestion> lookupPhrase(const std::string& input,
                                       int32_t maxEditDistance) const;
  std::vector<Suggestion> lookupPhrase(const std::string& input) const {
    return lookupPhrase(input, _maxDictionaryEditDistance);
  }
  Segmentation segmentWords(const std::string& input, int32_t maxEditDistance,
                            uint32_t maxSegmentLength) const;
  Segmentation segmentWords(const std::string& input,
                            int32_t maxEditDistance) const {
    // The longest dictionary word is the default limit for one segment. While the dictionary is
    // empty that limit is 0, and segmentWords then returns an empty Segmentation.
    return segmentWords(input, maxEditDistance,
                        static_cast<uint32_t>(_maxDictionaryWordLength));
  }
  Segmentation segmentWords(const std::string& input) const {
    return segmentWords(input, _maxDictionaryEditDistance,
                        static_cast<uint32_t>(_maxDictionaryWordLength));
  }

  bool loadWordCounts(const std::string& path, uint32_t wordColumn,
                      uint32_t countColumn, char separator);
  bool loadWordCounts(std::istream& input, uint32_t wordColumn,
                      uint32_t countColumn, char separator);
  bool loadBigramCounts(const std::string& path, uint32_t wordColumn,
                        uint32_t countColumn, char separator);
  bool loadBigramCounts(std::istream& input, uint32_t wordColumn,
                        uint32_t countColumn, char separator);
  bool buildFromCorpus(const std::string& path);
  bool buildFromCorpus(std::istream& input);
  static std::vector<std::string> extractWords(std::string_view text);

  int32_t maxDictionaryEditDistance() const {
    return _maxDictionaryEditDistance;
  }
  int32_t prefixLength() const { return _prefixLength; }
  int32_t maxDictionaryWordLength() const { return _maxDictionaryWordLength; }
  int64_t countThreshold() const { return _countThreshold; }
  int32_t dictionaryWordCount() const {
    return static_cast<int32_t>(_words.size());
  }
  // The index pointer may be null, which counts as no hashes. The loaders' stream forms use this
  // number for their result.
  int32_t deleteHashCount() const {
    return _deletes ? static_cast<int32_t>(_deletes->size()) : 0;
  }

  // Read-only views for tests and the trainer's checks.
  const std::unordered_map<std::string, int64_t>& words() const {
    return _words;
  }
  const std::unordered_map<std::string, int64_t>& belowThresholdWords() const {
    return _belowThresholdWords;
  }
  const std::unordered_map<std::string, int64_t>& bigramCounts() const {
    return _bigramCounts;
  }
  int64_t minBigramCount() const { return _minBigramCount; }
  const DeletesIndex* deletes() const { return _deletes.get(); }
  DistanceAlgorithm distanceAlgorithm() const { return _distanceAlgorithm; }
  uint32_t compactMask() const { return _compactMask; }

 private:
  void ensureDeletes(size_t capacity);
  void checkStored() const;

  int32_t _initialCapacity;
  int32_t _maxDictionaryEditDistance;
  // Only this many leading bytes of a string take part in making deletes, which bounds the
  // candidates that a long input produces.
  int32_t _prefixLength;
  int64_t _countThreshold;
  uint32_t _compactMask;
  DistanceAlgorithm _distanceAlgorithm = DistanceAlgorithm::DamerauOSA;
  // In bytes. lookup turns away longer inputs by it, so it must not fall below the longest word
  // held.
  int32_t _maxDictionaryWordLength = 0;
  // Maps a deleteHash value to the words filed under it. Different strings can share a hash, so a
  // hit is only a candidate until lookup has compared it.
  std::shared_ptr<DeletesIndex> _deletes;
  std::unordered_map<std::string, int64_t> _words;
  std::unordered_map<std::string, int64_t> _belowThresholdWords;
  std::unordered_map<std::string, int64_t> _bigramCounts;
  // Starts at the largest value so that, with no bigrams loaded, it puts no cap on the pair counts
  // that lookupPhrase estimates.
  int64_t _minBigramCount = INT64_MAX;
};

}  // namespace velmora::text
