#pragma once

#include <velmora/dataset/DatasetLoader.h>

#include <cstdint>
#include <optional>

namespace velmora::automl::ovex {

// Training settings handed by copy from the front object to a backend.
struct TrainOptions {
  std::optional<uint64_t> batch_size;
  std::optional<uint64_t> max_in_memory_batches;
  std::optional<uint32_t> steps_per_validation;
  bool sparse_validation = false;
  bool verbose = true;
  std::optional<uint32_t> logging_interval;
  dataset::DatasetShuffleConfig shuffle_config;
};

}  // namespace velmora::automl::ovex
