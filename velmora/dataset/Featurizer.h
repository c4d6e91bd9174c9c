#pragma once

#include <velmora/archive/BinaryArchivesFwd.h>
#include <velmora/core/TovelVector.h>
#include <velmora/dataset/ColumnarInput.h>
#include <velmora/dataset/DataSource.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmora::dataset {

// Turns a chunk of input lines into one batch per output (inputs, labels).
// A refusal of one line of the chunk is an exceptions::RowRefusal of its
// index, for the loader that read the chunk to name the file and the line.
class Featurizer {
 public:
  virtual std::vector<TovelBatch> featurize(const LineBatch& lines) = 0;
  virtual MapInputBatch convertToMapInputBatch(const LineBatch& lines,
                                               const std::string& key_column,
                                               const std::string& value_column,
                                               const std::string& header);
  virtual bool expectsHeader() const = 0;
  virtual void processHeader(const std::string& header) = 0;
  virtual uint32_t getNumDatasets() = 0;
  virtual ~Featurizer() = default;
  virtual std::vector<uint32_t> getDimensions();

  void save(ar::BinaryOutputArchive& archive) const { (void)archive; }
  void load(ar::BinaryInputArchive& archive) { (void)archive; }
};

using FeaturizerPtr = std::shared_ptr<Featurizer>;

// One batch per output from each output's vectors.
std::vector<TovelBatch> toBatches(
    std::vector<std::vector<TovelVector>>&& outputs);

}  // namespace velmora::dataset
