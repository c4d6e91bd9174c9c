#pragma once

#include <velmora/data/transformations/TextAugmentationBase.h>

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace velmora::data {

// Lengths count words.
struct TextAugmentationConfig {
  std::optional<uint32_t> weak_min_len = 10;
  std::optional<uint32_t> weak_max_len = 50;
  std::optional<uint32_t> weak_chunk_len = 25;
  std::optional<uint32_t> weak_sample_num_words = std::nullopt;
  uint32_t weak_sample_reps = 1;
  std::optional<uint32_t> strong_max_len = std::nullopt;
  std::optional<uint32_t> strong_sample_num_words = 3;
  std::optional<uint32_t> strong_to_weak_ratio = std::nullopt;
};

// Cuts the weak text into phrases at punctuation, by length and into fixed
// chunks, and puts (a sample of) the strong words in front of each.
class ColdStartTextAugmentation final : public cold_start::TextAugmentationBase {
 public:
  ColdStartTextAugmentation(std::vector<std::string> strong_columns,
                            std::vector<std::string> weak_columns,
                            std::string output_column,
                            const TextAugmentationConfig& config = {},
                            uint32_t seed = randomEngineDraw());

  std::vector<std::string> augmentSingleRow(const std::string& strong_text,
                                            const std::string& weak_text,
                                            uint32_t row_index) const final;

  // One document, given by column name, to its phrases; the generator is
  // seeded as for a row whose index is the seed.
  std::vector<std::string> augmentMapInput(
      const std::unordered_map<std::string, std::string>& document) const;

 private:
  cold_start::Phrases weakPhrases(const std::string& text,
                                  Mt19937& generator) const;

  TextAugmentationConfig _config;
};

}  // namespace velmora::data
