#pragma once

#include <velmora/data/transformations/SpladeAugmentation.h>
#include <velmora/data/transformations/VariableLengthColdStart.h>

#include <cstdint>
#include <functional>
#include <optional>

namespace velmora::mach {

// Settings of one MachRetriever::train call.
struct MachTrainOptions {
  uint64_t batch_size = 2048;
  std::optional<uint64_t> max_in_memory_batches;
  bool verbose = true;
  std::optional<std::function<void()>> interrupt_check;
};

// Settings of one MachRetriever::coldstart call.
struct MachColdStartOptions : MachTrainOptions {
  std::optional<data::VariableLengthConfig> variable_length =
      data::VariableLengthConfig();
  std::optional<data::SpladeConfig> splade_config;

  const MachTrainOptions& trainOptions() const { return *this; }
};

// Settings of one MachRetriever::evaluate call.
struct MachEvalOptions {
  bool verbose = true;
  bool use_sparsity = false;
};

}  // namespace velmora::mach
