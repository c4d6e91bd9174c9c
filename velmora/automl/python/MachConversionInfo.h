#pragma once

#include <velmora/automl/RLHFSamplerV1.h>
#include <velmora/automl/python/Classifier.h>
#include <velmora/core/sampling/MachIndex.h>
#include <velmora/dataset/blocks/TextBlock.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace velmora::automl::ovex {

// What a first-generation MACH model with one text input hands over so the
// second-generation backend can take it over with the same inputs, network,
// index and balancing samples. The network and the index are shared, the
// store is a copy.
struct MachConversionInfo {
  utils::ClassifierPtr classifier;
  std::shared_ptr<dataset::TextBlock> text_block;
  uint32_t input_hash_range = 0;
  std::shared_ptr<dataset::mach::MachIndex> mach_index;
  std::string text_column;
  std::string label_column;
  std::optional<char> label_delimiter;
  char csv_delimiter = ',';
  uint32_t default_top_k_to_return = 5;
  uint32_t num_buckets_to_eval = 25;
  float mach_sampling_threshold = 0.01f;
  std::optional<RLHFSamplerV1> balancing_samples;
};

}  // namespace velmora::automl::ovex
