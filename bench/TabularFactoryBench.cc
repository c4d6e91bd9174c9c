// Times the block road's tabular dataset factory turning a CSV file into
// input and label datasets through its labelled loader.
//   loader FILE   the featurizer loader benchmark's table (text,c1,c2,c3,n1,
//                 n2,label), no temporal relationships; prints rows_per_s
//   history FILE  a table user,amount,date,label in date order with one
//                 numerical relationship (user tracks amount, 4 daily
//                 periods, the row's own amount included); prints rows_per_s
//   sums FILE     the history table row by row: each row's 4-period sum as
//                 the tracker holds it right after the row, one a line
// The thread count is OpenMP's. A last argument sets the vectors asked of
// the loader per call (2048 by default).

#include <velmora/automl/TabularDatasetFactory.h>
#include <velmora/dataset/FileDataSource.h>
#include <velmora/dataset/TimeObject.h>
#include <velmora/dataset/blocks/StringLookupCategoricalBlock.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using namespace velmora;
using namespace velmora::automl;

namespace {

DataTypePtr numbers(double max) {
  return std::make_shared<NumericalDataType>(std::make_pair(0.0, max));
}

std::vector<dataset::BlockList> labelBlocks() {
  std::vector<dataset::BlockList> lists;
  lists.emplace_back(std::vector<dataset::BlockPtr>{
      std::make_shared<dataset::StringLookupCategoricalBlock>(
          std::string("label"),
          std::make_shared<dataset::ThreadSafeVocabulary>(10))});
  return lists;
}

TabularDatasetFactory loaderFactory() {
  return TabularDatasetFactory(
      {{"text", std::make_shared<TextDataType>()},
       {"c1", std::make_shared<CategoricalDataType>()},
       {"c2", std::make_shared<CategoricalDataType>()},
       {"c3", std::make_shared<CategoricalDataType>()},
       {"n1", numbers(1000)},
       {"n2", numbers(1000)},
       {"label", std::make_shared<CategoricalDataType>()}},
      {}, labelBlocks(), {"label"}, TabularOptions(), false);
}

TabularDatasetFactory historyFactory() {
  return TabularDatasetFactory(
      {{"user", std::make_shared<CategoricalDataType>()},
       {"amount", numbers(100)},
       {"date", std::make_shared<DateDataType>()},
       {"label", std::make_shared<CategoricalDataType>()}},
      {{"user", {TemporalConfig::numerical("amount", 4, true)}}},
      labelBlocks(), {"label"}, TabularOptions(), false);
}

void timeLoader(TabularDatasetFactory& factory, const std::string& path,
                size_t per_call) {
  auto start = std::chrono::steady_clock::now();
  auto loader = factory.getLabeledDatasetLoader(
      std::make_shared<dataset::FileDataSource>(path), /*shuffle=*/false,
      dataset::DatasetShuffleConfig{0, 1});
  uint64_t rows = 0;
  uint64_t features = 0;
  // FNV-1a over every input's indices and values: changes to the hot path
  // must leave it as it was.
  uint64_t checksum = 14695981039346656037ull;
  auto mix = [&checksum](uint32_t word) {
    checksum = (checksum ^ word) * 1099511628211ull;
  };
  while (auto datasets = loader->loadSome(per_call, 1, /*verbose=*/false)) {
    const auto& inputs = *datasets->at(0);
    rows += inputs.len();
    for (uint64_t b = 0; b < inputs.numBatches(); b++) {
      for (size_t i = 0; i < inputs[b].batchSize(); i++) {
        const TovelVector& vector = inputs[b][i];
        features += vector.len;
        for (uint32_t k = 0; k < vector.len; k++) {
          uint32_t bits;
          std::memcpy(&bits, &vector.activations[k], sizeof(bits));
          mix(vector.active_neurons ? vector.active_neurons[k] : k);
          mix(bits);
        }
      }
    }
  }
  double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
          .count();
  std::printf("rows %llu rows_per_s %.0f features %llu checksum %016llx\n",
              static_cast<unsigned long long>(rows), rows / seconds,
              static_cast<unsigned long long>(features),
              static_cast<unsigned long long>(checksum));
}

// Featurizes one row at a time, so the tracker holds exactly the rows up to
// the current one when it is read.
void printSums(TabularDatasetFactory& factory, const std::string& path) {
  const auto& tracker = factory.histories().quantity_trackers.at(0);
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream cells(line);
    std::string user, amount, date, label;
    std::getline(cells, user, ',');
    std::getline(cells, amount, ',');
    std::getline(cells, date, ',');
    std::getline(cells, label, ',');
    factory.featurizeTrainingBatch(
        {{{"user", user}, {"amount", amount}, {"date", date}, {"label", label}}});
    float sum = 0;
    for (float value : tracker->getHistory(
             user, dataset::TimeObject(date, "%Y-%m-%d").secondsSinceEpoch())) {
      sum += value;
    }
    std::printf("%g\n", sum);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc == 3 || argc == 4 ? argv[1] : "";
  size_t per_call = argc == 4 ? std::stoul(argv[3]) : 2048;
  if (mode == "loader") {
    auto factory = loaderFactory();
    timeLoader(factory, argv[2], per_call);
  } else if (mode == "history") {
    auto factory = historyFactory();
    timeLoader(factory, argv[2], per_call);
  } else if (mode == "sums") {
    auto factory = historyFactory();
    printSums(factory, argv[2]);
  } else {
    std::fprintf(stderr, "usage: %s loader|history|sums FILE [VECTORS_PER_CALL]\n", argv[0]);
    return 2;
  }
  return 0;
}
