/*
 * Builds and saves a spelling dictionary indexed by deletions. addEntry settles a word's count
 * against the threshold; a word that is accepted goes into _words, and prefixDeletes and
 * deleteHash turn it into hashes under which it is listed. Those listings go straight into
 * _deletes, or into a DeleteStaging that commitStaging must merge later; until then a staged word
 * has its count but is absent from the index. toArchive and the archive constructor share the same
 * keys, and both constructors apply checkArguments.
 */
#include <velmora/text/SymSpell.h>

#include <climits>
#include <stdexcept>

namespace velmora::text {

namespace {

// Held as 64 bits so that the arithmetic in addCount is done in 64 bits.
constexpr int64_t kCountClamp = INT32_MAX;

// Leaves the two lowest bits clear for the length class in deleteHash, and the top bit clear too.
// Level 0 gives 0x7FFFFFFC, level 16 gives 0x7FFC; a higher level puts more strings under one
// hash.
uint32_t maskOfLevel(unsigned level) { return (0x1FFFFFFFu >> level) << 2; }

// An addition to a held count: clamped at the 32-bit limit, never lowering a
// count that is already above it, and never overflowing.
int64_t addCount(int64_t held, int64_t count) {
  if (held >= kCountClamp) {
    return held;
  }
  // Comparing with the remaining room avoids computing a sum that may overflow. With 2147483640
  // held the room is 7, so adding 10 gives the limit.
  return count > kCountClamp - held ? kCountClamp : held + count;
}

void checkArguments(int64_t initialCapacity, int64_t maxDictionaryEditDistance,
                    int64_t prefixLength, int64_t countThreshold) {
  if (initialCapacity < 0) {
    throw std::invalid_argument("initialCapacity");
  }
  if (maxDictionaryEditDistance < 0) {
    throw std::invalid_argument("maxDictionaryEditDistance");
  }
  // The prefix must be longer than the edit distance, so that removing that many bytes from a full
  // prefix leaves something: length 7 and distance 2 leave 5.
  if (prefixLength < 1 || prefixLength <= maxDictionaryEditDistance) {
    throw std::invalid_argument("prefixLength");
  }
  if (countThreshold < 0) {
    throw std::invalid_argument("countThreshold");
  }
}

// A stored field of 32 bits; anything wider is refused with the field's name.
int32_t stored32(const ar::Archive& archive, const std::string& key,
                 const char* name) {
  uint64_t value = archive.getAs<uint64_t>(key);
  // Also catches a negative number that was cast to unsigned when saved, since it reads back as a
  // huge value.
  if (value > static_cast<uint64_t>(INT32_MAX)) {
    throw std::invalid_argument(name);
  }
  return static_cast<int32_t>(value);
}

}  // namespace

SymSpell::SymSpell(int32_t initialCapacity, int32_t maxDictionaryEditDistance,
                   int32_t prefixLength, int32_t countThreshold,
                   unsigned compactLevel)
    : _initialCapacity(initialCapacity),
      _maxDictionaryEditDistance(maxDictionaryEditDistance),
      _prefixLength(prefixLength),
      _countThreshold(countThreshold) {
  // Runs before the reserve below, where a negative capacity would convert to a huge size.
  checkArguments(initialCapacity, maxDictionaryEditDistance, prefixLength,
                 countThreshold);
  if (compactLevel > 16) {
    throw std::invalid_argument("compactLevel");
  }
  _compactMask = maskOfLevel(compactLevel);
  // The load factor is set before reserve because reserve derives the bucket count from it.
  _words.max_load_factor(1.0);
  _words.reserve(initialCapacity);
  _belowThresholdWords.max_load_factor(1.0);
  _bigramCounts.max_load_factor(1.0);
}

SymSpell::SymSpell(const ar::Archive& archive) {
  _initialCapacity = stored32(archive, "initial_capacity", "initialCapacity");
  _maxDictionaryEditDistance = stored32(archive, "max_dictionary_edit_distance",
                                        "maxDictionaryEditDistance");
  _prefixLength = stored32(archive, "prefix_length", "prefixLength");
  _countThreshold = stored32(archive, "count_threshold", "countThreshold");
  // The archive holds the mask, not the level; checkStored accepts it only if some level from 0 to
  // 16 yields it.
  uint64_t mask = archive.getAs<uint64_t>("compact_mask");
  if (mask > UINT32_MAX) {
    throw std::invalid_argument("compactLevel");
  }
  _compactMask = static_cast<uint32_t>(mask);
  _maxDictionaryWordLength = stored32(archive, "max_dictionary_word_length",
                                      "maxDictionaryWordLength");
  checkStored();

  _words.max_load_factor(1.0);
  _belowThresholdWords.max_load_factor(1.0);
  _bigramCounts.max_load_factor(1.0);
  const auto& words = archive.getAs<ar::MapStrI64>("words");
  _words.reserve(words.size());
  _words.insert(words.begin(), words.end());
  const auto& below = archive.getAs<ar::MapStrI64>("below_threshold_words");
  _belowThresholdWords.insert(below.begin(), below.end());

  // The names must match those written by toArchive; any other name is refused.
  const std::string& algorithm =
      archive.getAs<std::string>("distance_algorithm");
  if (algorithm == "DamerauOSADistance") {
    _distanceAlgorithm = DistanceAlgorithm::DamerauOSA;
  } else if (algorithm == "LevenshteinDistance") {
    _distanceAlgorithm = DistanceAlgorithm::Levenshtein;
  } else {
    throw std::invalid_argument("Invalid distance algorithm in spell checker.");
  }

  // Absent if no index existed when saving; _deletes then stays null until ensureDeletes creates
  // it. The keys are hashes widened from 32 bits, so narrowing them restores the value.
  if (archive.contains("deletes")) {
    const auto& deletes = archive.getAs<ar::MapI64VecStr>("deletes");
    _deletes = std::make_shared<DeletesIndex>();
    _deletes->max_load_factor(1.0);
    _deletes->reserve(deletes.size());
    for (const auto& [hash, list] : deletes) {
      (*_deletes)[static_cast<int32_t>(hash)] = list;
    }
  }
}

void SymSpell::checkStored() const {
  checkArguments(_initialCapacity, _maxDictionaryEditDistance, _prefixLength,
                 _countThreshold);
  bool known = false;
  for (unsigned level = 0; level <= 16; level++) {
    known = known || _compactMask == maskOfLevel(level);
  }
  if (!known) {
    throw std::invalid_argument("compactLevel");
  }
  if (_maxDictionaryWordLength < 0) {
    throw std::invalid_argument("maxDictionaryWordLength");
  }
  if (_distanceAlgorithm != DistanceAlgorithm::Levenshtein &&
      _distanceAlgorithm != DistanceAlgorithm::DamerauOSA) {
    throw std::invalid_argument("Invalid distance algorithm in spell checker.");
  }
}

ar::ConstArchivePtr SymSpell::toArchive() const {
  auto map = ar::Map::make();
  auto u64 = [](int64_t v) {
    return ar::value<uint64_t>(static_cast<uint64_t>(v));
  };
  map->set("initial_capacity", u64(_initialCapacity));
  map->set("max_dictionary_edit_distance", u64(_maxDictionaryEditDistance));
  map->set("prefix_length", u64(_prefixLength));
  map->set("count_threshold", u64(_countThreshold));
  map->set("compact_mask", ar::value<uint64_t>(_compactMask));
  map->set("distance_algorithm",
           ar::value<std::string>(_distanceAlgorithm ==
                                          DistanceAlgorithm::Levenshtein
                                      ? "LevenshteinDistance"
                                      : "DamerauOSADistance"));
  map->set("max_dictionary_word_length", u64(_maxDictionaryWordLength));
  // Words still waiting in a staging object are not part of this index, so commitStaging must run
  // before saving if they are to be listed.
  if (_deletes) {
    ar::MapI64VecStr deletes;
    deletes.reserve(_deletes->size());
    for (const auto& [hash, list] : *_deletes) {
      deletes.emplace(hash, list);
    }
    map->set("deletes", ar::value(std::move(deletes)));
  }
  map->set("words", ar::value(ar::MapStrI64(_words.begin(), _words.end())));
  map->set("below_threshold_words",
           ar::value(ar::MapStrI64(_belowThresholdWords.begin(),
                                   _belowThresholdWords.end())));
  return map;
}

int32_t SymSpell::deleteHash(std::string_view s) const {
  uint32_t h = 2166136261u;
  for (char c : s) {
    // Bytes enter sign-extended, as saved dictionaries expect.
    h = (h ^ static_cast<uint32_t>(
                 static_cast<int32_t>(static_cast<signed char>(c)))) *
        16777619u;
  }
  // The low two bits hold the length as 0, 1, 2 or "3 and more", so "a" and "ab" can never share a
  // hash. Other strings can, so a list may hold words that come from different deletions.
  uint32_t lengthClass = s.size() < 3 ? static_cast<uint32_t>(s.size()) : 3;
  return static_cast<int32_t>((h & _compactMask) | lengthClass);
}

namespace {

// Adds the strings one byte shorter than word, then recurses into the new ones. "abc" with
// maxDepth 2 gives "bc", "ac", "ab", "c", "b" and "a". One-byte words stop here, so this function
// never adds the empty string.
void addDeletes(const std::string& word, int32_t depth, int32_t maxDepth,
                std::unordered_set<std::string>& out) {
  if (word.size() < 2) {
    return;
  }
  for (size_t p = 0; p < word.size(); p++) {
    std::string deleted = word.substr(0, p) + word.substr(p + 1);
    auto [it, added] = out.insert(std::move(deleted));
    // A string already in the set was reached at the same depth, since each level removes one
    // byte, so skipping it loses nothing. Passing *it by reference is valid because rehashing an
    // unordered_set does not move its elements.
    if (added && depth + 1 < maxDepth) {
      addDeletes(*it, depth + 1, maxDepth, out);
    }
  }
}

}  // namespace

std::unordered_set<std::string> SymSpell::prefixDeletes(
    const std::string& word) const {
  std::unordered_set<std::string> out;
  out.max_load_factor(1.0);
  // A word no longer than the edit distance can be deleted entirely, so the empty string belongs
  // to its set.
  if (static_cast<int64_t>(_maxDictionaryEditDistance) >=
      static_cast<int64_t>(word.size())) {
    out.insert(std::string());
  }
  // Bytes beyond the prefix add no entries, which bounds the number of deletions for long words.
  // The cut counts bytes and may split a multi-byte character.
  std::string cut = word.size() > static_cast<size_t>(_prefixLength)
                        ? word.substr(0, _prefixLength)
                        : word;
  out.insert(cut);
  addDeletes(cut, 0, _maxDictionaryEditDistance, out);
  return out;
}

// capacity matters only when the index is created; an existing one keeps its contents and size.
void SymSpell::ensureDeletes(size_t capacity) {
  if (!_deletes) {
    _deletes = std::make_shared<DeletesIndex>();
    _deletes->max_load_factor(1.0);
    _deletes->reserve(capacity);
  }
}

// Returns true only when the word newly enters _words. Raising the count of a known word, or
// keeping a word below the threshold, returns false.
bool SymSpell::addEntry(const std::string& word, int64_t count,
                        DeleteStaging* staging) {
  // A count of zero or less is refused under a positive threshold; with threshold 0 the word is
  // taken with count 0.
  if (count <= 0) {
    if (_countThreshold > 0) {
      return false;
    }
    count = 0;
  }
  // With threshold 1 any positive count is enough, so no word waits. With threshold 5, a first add
  // of 3 waits and returns false; a second add of 3 makes 6 and the word enters with that count.
  if (_countThreshold > 1) {
    auto below = _belowThresholdWords.find(word);
    if (below != _belowThresholdWords.end()) {
      int64_t n = addCount(below->second, count);
      if (n < _countThreshold) {
        below->second = n;
        return false;
      }
      // Erased before entering, so that the word is not held in both maps.
      _belowThresholdWords.erase(below);
      count = n;
      goto enter;
    }
  }
  {
    // The enclosing braces end the scope of known before the label, because a goto may not jump
    // into the scope of an initialised variable.
    auto known = _words.find(word);
    if (known != _words.end()) {
      known->second = addCount(known->second, count);
      return false;
    }
  }
  if (count < _countThreshold) {
    _belowThresholdWords.emplace(word, count);
    return false;
  }

enter:
  _words.emplace(word, count);
  if (static_cast<int64_t>(word.size()) > _maxDictionaryWordLength) {
    _maxDictionaryWordLength = static_cast<int32_t>(word.size());
  }
  // With staging the shared index is left untouched here; without it the index must exist before
  // the loop dereferences it.
  if (staging == nullptr) {
    ensureDeletes(0);
  }
  for (const std::string& deleted : prefixDeletes(word)) {
    int32_t hash = deleteHash(deleted);
    if (staging != nullptr) {
      staging->add(hash, word);
    } else {
      (*_deletes)[hash].push_back(word);
    }
  }
  return true;
}

// Call after the staged addEntry calls. The number of staged hashes sizes the index if this is its
// first use.
void SymSpell::commitStaging(const DeleteStaging& staging) {
  ensureDeletes(staging.hashCount());
  staging.mergeInto(*_deletes);
}

}  // namespace velmora::text
