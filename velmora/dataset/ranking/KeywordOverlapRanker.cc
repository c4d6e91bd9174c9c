/*
 * Ranks documents by how many distinct query grams they share. Query and documents pass through
 * the same keywords helper with the same settings, so their grams are comparable, and rank then
 * counts, sorts and splits the results into two parallel vectors.
 */
#include <velmora/dataset/ranking/KeywordOverlapRanker.h>

#include <velmora/text/StringManipulation.h>

#include <algorithm>
#include <cctype>
#include <unordered_set>

namespace velmora::dataset::ranking {

namespace {

std::unordered_set<std::string> keywords(std::string text, bool lowercase,
                                         bool replace_punct, uint32_t k,
                                         uint64_t min_word_length) {
  if (lowercase) {
    for (char& c : text) {
      // The cast to unsigned char matters: std::tolower is undefined for negative values, which
      // bytes above 127 can be.
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
  }
  if (replace_punct) {
    // Done before the split, so punctuation separates words just as a space does.
    text = text::replacePunctuation(std::move(text), ' ');
  }
  auto grams = text::wordCharKGrams(text::split(text, ' '), k, min_word_length);
  return std::unordered_set<std::string>(grams.begin(), grams.end());
}

}  // namespace

std::pair<std::vector<uint32_t>, std::vector<float>> KeywordOverlapRanker::rank(
    const std::string& query, const std::vector<std::string>& documents) {
  auto query_grams = keywords(query, _lowercase, _replace_punct, _k_gram_length,
                              _min_word_length);
  std::vector<std::pair<float, uint32_t>> scored;
  scored.reserve(documents.size());
  for (size_t i = 0; i < documents.size(); i++) {
    // Query grams {sto, ton, one} against document grams {sto, ton, xyz} score 2.
    auto document_grams = keywords(documents[i], _lowercase, _replace_punct,
                                   _k_gram_length, _min_word_length);
    uint32_t score = 0;
    for (const auto& gram : query_grams) {
      score += document_grams.count(gram) ? 1 : 0;
    }
    // The position travels with the score because sorting loses the original order.
    scored.emplace_back(static_cast<float>(score), static_cast<uint32_t>(i));
  }
  std::sort(scored.begin(), scored.end(),
            [](const auto& a, const auto& b) { return a.first > b.first; });
  std::pair<std::vector<uint32_t>, std::vector<float>> result;
  result.first.reserve(scored.size());
  result.second.reserve(scored.size());
  for (const auto& [score, id] : scored) {
    result.first.push_back(id);
    result.second.push_back(score);
  }
  return result;
}

}  // namespace velmora::dataset::ranking
