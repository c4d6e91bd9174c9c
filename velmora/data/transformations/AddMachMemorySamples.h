#pragma once

#include <velmora/data/transformations/Transformation.h>

namespace velmora::data {

// Hands every batch to the state's MACH memory and passes it on unchanged.
class AddMachMemorySamples final : public Transformation {
 public:
  AddMachMemorySamples() = default;

  ColumnMap apply(ColumnMap columns, State& state) const final;
  void traceColumns(ColumnTrace& trace) const final;

  ar::ConstArchivePtr toArchive() const final;

  static constexpr const char* kType = "add_mach_memory_samples";
};

}  // namespace velmora::data
