/*
 * Writes and reads the dictionary as a plain sequence of fields with no names, so save and load
 * must list the same fields in the same order and widths. Bigram counts are not among them.
 */
#include <velmora/text/SymSpell.h>

#include <velmora/archive/BinaryArchives.h>

#include <cereal/types/memory.hpp>
#include <cereal/types/string.hpp>
#include <cereal/types/unordered_map.hpp>
#include <cereal/types/vector.hpp>

namespace velmora::text {

void SymSpell::save(ar::BinaryOutputArchive& archive) const {
  archive(_initialCapacity, _maxDictionaryEditDistance, _prefixLength,
          _countThreshold, _compactMask,
          static_cast<int32_t>(_distanceAlgorithm), _maxDictionaryWordLength,
          _deletes, _words, _belowThresholdWords);
}

void SymSpell::load(ar::BinaryInputArchive& archive) {
  int32_t algorithm = 0;
  archive(_initialCapacity, _maxDictionaryEditDistance, _prefixLength,
          _countThreshold, _compactMask, algorithm, _maxDictionaryWordLength,
          _deletes, _words, _belowThresholdWords);
  _distanceAlgorithm = static_cast<DistanceAlgorithm>(algorithm);
  // Runs once all fields are in. An exception here or below leaves the engine with the values just
  // read, not its former ones.
  checkStored();
  if (_countThreshold > INT32_MAX) {
    throw std::invalid_argument("countThreshold");
  }
}

}  // namespace velmora::text
