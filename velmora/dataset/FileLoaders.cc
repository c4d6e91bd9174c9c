#include <velmora/dataset/FileLoaders.h>

#include <velmora/dataset/DatasetLoader.h>
#include <velmora/dataset/FileDataSource.h>
#include <velmora/dataset/SvmFeaturizer.h>

#include <memory>
#include <stdexcept>

namespace velmora::dataset {

namespace {

// Every dataset of the source in one call, unshuffled; the shuffle seed is
// still drawn, so each call advances the process-wide generator once.
TovelDatasetList loadEverything(const DataSourcePtr& source,
                                const FeaturizerPtr& featurizer,
                                size_t batch_size, size_t outputs) {
  DatasetLoader loader(source, featurizer, /* shuffle= */ false,
                       DatasetShuffleConfig{});
  auto datasets = loader.loadAll(batch_size, /* verbose= */ true);
  if (datasets.size() < outputs) {
    throw std::invalid_argument(
        "The data source gave " + std::to_string(datasets.size()) +
        " datasets where " + std::to_string(outputs) + " were expected.");
  }
  return datasets;
}

}  // namespace

std::pair<TovelDatasetPtr, TovelDatasetPtr> loadTovelSvmDataset(
    const DataSourcePtr& data_source, size_t batch_size,
    bool softmax_for_multiclass) {
  auto datasets = loadEverything(
      data_source, std::make_shared<SvmFeaturizer>(softmax_for_multiclass),
      batch_size, 2);
  return {datasets[0], datasets[1]};
}

std::pair<TovelDatasetPtr, TovelDatasetPtr> loadTovelSvmDataset(
    const std::string& filename, uint32_t batch_size,
    bool softmax_for_multiclass) {
  return loadTovelSvmDataset(std::make_shared<FileDataSource>(filename),
                             batch_size, softmax_for_multiclass);
}

std::tuple<TovelDatasetPtr, TovelDatasetPtr, TovelDatasetPtr>
loadClickThroughDataset(const std::string& filename, uint32_t batch_size,
                        uint32_t num_numerical, uint32_t num_categorical,
                        char delimiter) {
  auto datasets = loadEverything(std::make_shared<FileDataSource>(filename),
                                 std::make_shared<ClickThroughFeaturizer>(
                                     num_numerical, num_categorical, delimiter),
                                 batch_size, 3);
  return {datasets[0], datasets[1], datasets[2]};
}

}  // namespace velmora::dataset
