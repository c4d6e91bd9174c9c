#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace velmora::dataset::ranking {

// Orders candidate documents for one query.
class QueryDocumentRanker {
 public:
  // Document positions and their scores, best first.
  virtual std::pair<std::vector<uint32_t>, std::vector<float>> rank(
      const std::string& query, const std::vector<std::string>& documents) = 0;
  virtual ~QueryDocumentRanker() = default;
};

// Scores a document by the distinct character k-grams of the query's longer
// words that it also holds. Settings are checked on every call.
class KeywordOverlapRanker final : public QueryDocumentRanker {
 public:
  KeywordOverlapRanker(bool lowercase, bool replace_punct,
                       uint32_t k_gram_length, uint64_t min_word_length)
      : _lowercase(lowercase),
        _replace_punct(replace_punct),
        _k_gram_length(k_gram_length),
        _min_word_length(min_word_length) {}

  std::pair<std::vector<uint32_t>, std::vector<float>> rank(
      const std::string& query,
      const std::vector<std::string>& documents) final;

 private:
  bool _lowercase;
  bool _replace_punct;
  uint32_t _k_gram_length;
  uint64_t _min_word_length;
};

}  // namespace velmora::dataset::ranking
