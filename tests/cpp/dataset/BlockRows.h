#pragma once

// Runs one block over one row, as a block list does, and reads what it wrote.

#include <velmora/dataset/Block.h>
#include <velmora/dataset/ColumnarInput.h>
#include <velmora/dataset/SegmentedFeatureVector.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace velmora::dataset::testing {

using Features = std::vector<std::pair<uint32_t, float>>;

// The (index, value) pairs the block writes into a sparse segment of its
// dimension, in the order written.
inline Features features(Block& block, ColumnarInputSample& row) {
  SegmentedSparseFeatureVector vector(false);
  vector.addFeatureSegment(block.featureDim());
  block.buildSegment(row, vector);
  TovelVector out = vector.toTovelVector();
  Features written;
  for (uint32_t i = 0; i < out.len; i++) {
    written.emplace_back(out.active_neurons[i], out.activations[i]);
  }
  return written;
}

inline Features features(Block& block, const std::vector<std::string>& row) {
  RowSampleRef sample(row);
  return features(block, sample);
}

// The dense values the block writes into a dense segment of its dimension.
inline std::vector<float> denseValues(Block& block,
                                      const std::vector<std::string>& row) {
  RowSampleRef sample(row);
  SegmentedDenseFeatureVector vector(false);
  vector.addFeatureSegment(block.featureDim());
  block.buildSegment(sample, vector);
  TovelVector out = vector.toTovelVector();
  return {out.activations, out.activations + out.len};
}

inline Explanation explain(Block& block, uint32_t index,
                           const std::vector<std::string>& row) {
  RowSampleRef sample(row);
  return block.explainIndex(index, sample);
}

// The bytes of a text of hexadecimal byte pairs separated by blanks.
inline std::string bytes(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 3) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// The pointer framing of a class's first appearance in an archive: new type
// id, the name, new object id.
inline std::string firstAppearance(uint32_t type_id, const std::string& name,
                                   uint32_t object_id) {
  std::string out;
  auto put = [&](const void* data, size_t size) {
    out.append(static_cast<const char*>(data), size);
  };
  uint32_t type = type_id | 0x80000000u;
  uint64_t length = name.size();
  uint32_t object = object_id | 0x80000000u;
  put(&type, 4);
  put(&length, 8);
  out += name;
  put(&object, 4);
  return out;
}

}  // namespace velmora::dataset::testing
