#pragma once

#include <velmora/automl/python/Classifier.h>
#include <velmora/core/sampling/MachIndex.h>
#include <velmora/dataset/tokenizers/TextEncoder.h>
#include <velmora/dataset/tokenizers/TextTokenizer.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace velmora::automl::ovex {

// What a first-generation MACH model with one text input hands over so the
// second-generation backend can take it over with the same inputs, network
// and index.
struct MachConversionInfo {
  utils::ClassifierPtr classifier;

  // The text block of the older featurizer and its input hash range.
  dataset::TextTokenizerPtr tokenizer;
  dataset::TextEncoderPtr encoder;
  bool lowercase = false;
  uint64_t encoding_dim = 0;
  uint64_t hash_range = 0;

  std::shared_ptr<dataset::mach::MachIndex> mach_index;

  std::string text_column;
  std::string label_column;
  std::optional<char> label_delimiter;
  char csv_delimiter = ',';

  uint32_t default_top_k_to_return = 5;
  uint32_t num_buckets_to_eval = 25;
  float mach_sampling_threshold = 0.01f;
};

}  // namespace velmora::automl::ovex
