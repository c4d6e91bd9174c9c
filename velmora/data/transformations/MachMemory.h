#pragma once

#include <velmora/archive/Archive.h>
#include <velmora/data/ColumnMap.h>
#include <velmora/utils/Random.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace velmora::data {

// One stored training row of a MACH model; the id is its key in the memory.
struct MachMemorySample {
  std::vector<uint32_t> input_indices;
  std::vector<float> input_values;
  std::vector<uint32_t> mach_buckets;
};

// A bounded per-id store of featurised training rows, from which balancing
// rows are drawn when a MACH model learns from feedback. No lock: calls on
// one memory must not overlap.
class MachMemory {
 public:
  static constexpr uint32_t kSeed = 7240924;

  MachMemory(std::string input_indices_column, std::string input_values_column,
             std::string id_column, std::string mach_buckets_column,
             size_t max_ids, size_t max_samples_per_id);
  explicit MachMemory(const ar::Archive& archive);

  static std::shared_ptr<MachMemory> fromArchive(const ar::Archive& archive) {
    return std::make_shared<MachMemory>(archive);
  }

  // Stores every row of the batch under its first id, within the bounds.
  void add(const ColumnMap& columns);

  // n rows spread over the stored ids; nothing for n = 0.
  std::optional<ColumnMap> sampleAssociateSamples(size_t n);

  // The refusal of a draw of balancing samples from a memory that holds
  // none, in the words of the calls that ask for them.
  static std::string noBalancingSamples();

  ar::ConstArchivePtr toArchive() const;

  const std::unordered_map<uint32_t, std::vector<MachMemorySample>>& samples()
      const {
    return _samples;
  }
  std::optional<size_t> inputIndicesDim() const { return _inputIndicesDim; }
  std::optional<size_t> numMachBuckets() const { return _numMachBuckets; }

 private:
  void addSample(uint32_t id, MachMemorySample sample);

  std::string _inputIndicesColumn;
  std::string _inputValuesColumn;
  std::string _idColumn;
  std::string _machBucketsColumn;

  std::optional<size_t> _inputIndicesDim;
  std::optional<size_t> _numMachBuckets;

  std::unordered_map<uint32_t, std::vector<MachMemorySample>> _samples;
  std::unordered_set<uint32_t> _ids;

  size_t _maxIds;
  size_t _maxSamplesPerId;

  Mt19937 _generator{kSeed};
};

using MachMemoryPtr = std::shared_ptr<MachMemory>;

}  // namespace velmora::data
