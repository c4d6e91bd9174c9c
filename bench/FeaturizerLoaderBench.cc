// Times the model builder's featurizer turning a CSV file into input and
// label tensors through getDataLoader. The file has a header
// text,c1,c2,c3,n1,n2,label: a text column, three categorical columns, two
// numbers in [0, 1000) and a label out of 10.
//   loader FILE   prints rows_per_s and the number of input features written
// The thread count is OpenMP's.

#include <velmora/automl/Featurizer.h>
#include <velmora/automl/ReservedColumns.h>
#include <velmora/data/transformations/StringIDLookup.h>
#include <velmora/dataset/FileDataSource.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

using namespace velmora;
using namespace velmora::automl;

int main(int argc, char** argv) {
  if (argc != 3 || std::string(argv[1]) != "loader") {
    std::fprintf(stderr, "usage: %s loader FILE\n", argv[0]);
    return 2;
  }
  ColumnDataTypes types = {
      {"text", std::make_shared<TextDataType>()},
      {"c1", std::make_shared<CategoricalDataType>()},
      {"c2", std::make_shared<CategoricalDataType>()},
      {"c3", std::make_shared<CategoricalDataType>()},
      {"n1", std::make_shared<NumericalDataType>(std::make_pair(0.0, 1000.0))},
      {"n2", std::make_shared<NumericalDataType>(std::make_pair(0.0, 1000.0))},
      {"label", std::make_shared<CategoricalDataType>()}};
  auto labels = std::make_shared<data::StringIDLookup>(
      "label", kLabelColumn, "labels", 10, std::nullopt);
  Featurizer featurizer(types, {}, "label", labels,
                        {data::OutputColumns(kLabelColumn)}, TabularOptions{});

  auto start = std::chrono::steady_clock::now();
  auto loader = featurizer.getDataLoader(
      std::make_shared<dataset::FileDataSource>(argv[2]), 2048,
      /*shuffle=*/false, /*verbose=*/false);
  uint64_t rows = 0;
  uint64_t features = 0;
  while (auto batches = loader->next(500)) {
    for (const auto& batch : batches->first) {
      const auto& tensor = batch.at(0);
      rows += tensor->batchSize();
      for (size_t i = 0; i < tensor->batchSize(); i++) {
        features += tensor->getVector(i).len;
      }
    }
  }
  double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
          .count();
  std::printf("rows %llu rows_per_s %.0f features %llu\n",
              static_cast<unsigned long long>(rows), rows / seconds,
              static_cast<unsigned long long>(features));
  return 0;
}
