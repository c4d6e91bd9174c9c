#pragma once

#include <velmora/dataset/DataSource.h>
#include <velmora/utils/Random.h>

#include <cstdint>

namespace velmora::dataset {

// Mixes several sources at random with fixed weights. Sources other than the
// stop source restart when they run out; the stream ends the first time the
// exhausted stop source is drawn.
class UnifiedDataSource final : public DataSource {
 public:
  UnifiedDataSource(std::vector<DataSourcePtr> sources,
                    const std::vector<double>& probabilities,
                    uint32_t stop_source_index, uint32_t seed = 42);

  std::optional<LineBatch> nextBatch(size_t target) override;
  std::optional<std::string> nextLine() override;
  // Every source's name followed by a space.
  std::string resourceName() const override;
  // Restarts every source; the generator goes on.
  void restart() override;
  bool canRewind() const override;

  // The next source index of the mix.
  uint32_t drawIndex();

 private:
  std::vector<DataSourcePtr> _sources;
  Mt19937 _generator;
  // Running sums of the normalised weights, all but the last.
  std::vector<double> _cumulative;
  uint32_t _stop_index;
};

}  // namespace velmora::dataset
