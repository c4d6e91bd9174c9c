#pragma once

#include <velmora/archive/Archive.h>
#include <velmora/archive/BinaryArchivesFwd.h>
#include <velmora/dataset/ColumnarInput.h>
#include <velmora/text/SymSpell.h>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace velmora::automl::ovex {

// Spelling corrector of query reformulation: learns its dictionary from the
// target phrases and expands each query into corrected candidate phrases.
class SymPreTrainer {
 public:
  struct CandidateBatch {
    // Inclusive running totals of the candidate rows per query.
    std::vector<uint32_t> offsets;
    dataset::MapInputBatch candidates;
  };

  SymPreTrainer(uint32_t maxEditDistance, uint32_t prefixLength,
                bool useWordSegmentation);
  explicit SymPreTrainer(const ar::ConstArchivePtr& archive);
  // For reading the older binary form: an engine of distance 2 and prefix 7
  // that `load` then overwrites.
  SymPreTrainer();

  void save(ar::BinaryOutputArchive& archive) const;
  void load(ar::BinaryInputArchive& archive);

  void train(const std::vector<dataset::MapInputBatch>& batches);
  CandidateBatch generateCandidates(
      const dataset::MapInputBatch& queries) const;

  // Joins the search results of one query's candidates, best score first.
  static std::pair<std::vector<uint32_t>, std::vector<float>>
  mergeCandidateResults(const std::vector<std::vector<uint32_t>>& ids,
                        const std::vector<std::vector<float>>& scores,
                        uint32_t k);

  ar::ConstArchivePtr toArchive() const;

  const text::SymSpell& engine() const { return _engine; }
  uint32_t maxEditDistance() const { return _maxEditDistance; }
  uint32_t prefixLength() const { return _prefixLength; }
  bool useWordSegmentation() const { return _useWordSegmentation; }

 private:
  struct CandidateSentence {
    std::vector<std::string> words;
    std::vector<float> scores;
  };
  struct Alternatives {
    std::vector<std::string> words;
    std::vector<float> scores;
  };

  std::vector<CandidateSentence> candidateSentences(
      const std::vector<std::string>& tokens, uint32_t alternativesPerWord,
      uint32_t beamWidth, bool stopAtInputWord) const;
  std::vector<Alternatives> wordAlternatives(
      const std::vector<std::string>& tokens,
      uint32_t alternativesPerWord) const;
  Alternatives suggestionsForWord(const std::string& word,
                                  uint32_t alternativesPerWord) const;
  void addCountedWords(const std::unordered_map<std::string, uint32_t>& counts);

  text::SymSpell _engine;
  uint32_t _maxEditDistance;
  uint32_t _prefixLength;
  bool _useWordSegmentation;
};

}  // namespace velmora::automl::ovex
