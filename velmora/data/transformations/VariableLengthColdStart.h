#pragma once

#include <velmora/archive/BinaryArchivesFwd.h>
#include <velmora/data/transformations/TextAugmentationBase.h>

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora::data {

// Settings of the variable-length cold start; lengths count words.
struct VariableLengthConfig {
  // Refuses zero lengths, probabilities outside [0, 1] and minimums above
  // maximums.
  explicit VariableLengthConfig(
      uint64_t covering_min_length = 5, uint64_t covering_max_length = 40,
      std::optional<uint32_t> max_covering_phrases = std::nullopt,
      uint64_t slice_min_length = 5,
      std::optional<uint64_t> slice_max_length = std::nullopt,
      uint32_t slice_count = 7, bool include_full_text = true,
      bool replace_punctuation = true, uint32_t strong_sample_num_words = 3,
      std::optional<uint32_t> strong_to_weak_ratio = std::nullopt,
      float stopword_removal_probability = 0,
      float stopword_insertion_probability = 0,
      float word_removal_probability = 0,
      float word_perturbation_probability = 0,
      uint64_t space_replacement_count = 0, uint64_t deletion_count = 0,
      uint64_t duplication_count = 0, uint64_t adjacent_key_count = 0);

  void check() const;

  // The byte form: the fields in order, with no header. Reading checks the
  // values as the constructor does.
  void save(ar::BinaryOutputArchive& archive) const;
  void load(ar::BinaryInputArchive& archive);
  void saveStream(std::ostream& output) const;
  // Starts from the defaults, as pickled states are read.
  static std::shared_ptr<VariableLengthConfig> loadStream(std::istream& input);

  uint64_t covering_min_length;
  uint64_t covering_max_length;
  std::optional<uint32_t> max_covering_phrases;
  uint64_t slice_min_length;
  std::optional<uint64_t> slice_max_length;
  uint32_t slice_count;
  bool include_full_text;
  bool replace_punctuation;
  uint32_t strong_sample_num_words;
  std::optional<uint32_t> strong_to_weak_ratio;
  float stopword_removal_probability;
  float stopword_insertion_probability;
  float word_removal_probability;
  float word_perturbation_probability;
  uint64_t space_replacement_count;
  uint64_t deletion_count;
  uint64_t duplication_count;
  uint64_t adjacent_key_count;

 private:
  // The field list of both directions; Config is const when writing.
  template <class Archive, class Config>
  static void fields(Archive& archive, Config& config);
};

// The English stop words, in a fixed order (the order insertions draw from).
const std::vector<std::string>& stopWords();
bool isStopWord(const std::string& word);

// Covers the weak words with consecutive slices of random length, adds
// random slices, puts a sample of the strong words in front of each, and
// roughens every phrase with word and character noise.
class VariableLengthColdStart final : public cold_start::TextAugmentationBase {
 public:
  VariableLengthColdStart(std::vector<std::string> strong_columns,
                          std::vector<std::string> weak_columns,
                          std::string output_column,
                          const VariableLengthConfig& config,
                          uint32_t seed = randomEngineDraw());

  std::vector<std::string> augmentSingleRow(const std::string& strong_text,
                                            const std::string& weak_text,
                                            uint32_t row_index) const final;

 private:
  cold_start::Phrase words(const std::string& text) const;
  cold_start::Phrases coveringSlices(const cold_start::Phrase& words,
                                     Mt19937& generator) const;
  cold_start::Phrases randomSlices(const cold_start::Phrase& words,
                                   Mt19937& generator) const;
  std::string noisyText(const cold_start::Phrase& phrase,
                        Mt19937& generator) const;

  VariableLengthConfig _config;
};

}  // namespace velmora::data
