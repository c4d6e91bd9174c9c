// Times the model builder's featurizer turning a CSV file into input and
// label tensors through getDataLoader. The file has a header
// text,c1,c2,c3,n1,n2,label: a text column, three categorical columns, two
// numbers in [0, 1000) and a label out of 10.
//   loader FILE   prints rows_per_s and the number of input features written
//   mach FILE     writes FILE.ids.csv, the labels as document ids 0..9, and
//                 prints the plain and the MACH featurizer's rows_per_s on it
// The thread count is OpenMP's.

#include <velmora/automl/Featurizer.h>
#include <velmora/automl/MachFeaturizer.h>
#include <velmora/automl/ReservedColumns.h>
#include <velmora/data/transformations/StringIDLookup.h>
#include <velmora/dataset/FileDataSource.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

using namespace velmora;
using namespace velmora::automl;

namespace {

ColumnDataTypes columnTypes() {
  return {
      {"text", std::make_shared<TextDataType>()},
      {"c1", std::make_shared<CategoricalDataType>()},
      {"c2", std::make_shared<CategoricalDataType>()},
      {"c3", std::make_shared<CategoricalDataType>()},
      {"n1", std::make_shared<NumericalDataType>(std::make_pair(0.0, 1000.0))},
      {"n2", std::make_shared<NumericalDataType>(std::make_pair(0.0, 1000.0))},
      {"label", std::make_shared<CategoricalDataType>()}};
}

// Drains the loader; prints rows, rows/s and input features written.
void timeLoader(const char* name, Featurizer& featurizer,
                const std::string& path) {
  auto start = std::chrono::steady_clock::now();
  auto loader = featurizer.getDataLoader(
      std::make_shared<dataset::FileDataSource>(path), 2048,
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
  std::printf("%srows %llu rows_per_s %.0f features %llu\n", name,
              static_cast<unsigned long long>(rows), rows / seconds,
              static_cast<unsigned long long>(features));
}

Featurizer plainFeaturizer() {
  auto labels = std::make_shared<data::StringIDLookup>(
      "label", kLabelColumn, "labels", 10, std::nullopt);
  return Featurizer(columnTypes(), {}, "label", labels,
                    {data::OutputColumns(kLabelColumn)}, TabularOptions{});
}

// The same rows with "l3" labels written as the document id 3.
std::string withIdLabels(const std::string& path) {
  std::string out_path = path + ".ids.csv";
  std::ifstream in(path);
  std::ofstream out(out_path);
  std::string line;
  std::getline(in, line);
  out << line << '\n';
  while (std::getline(in, line)) {
    auto comma = line.rfind(',');
    out << line.substr(0, comma + 1) << line.substr(comma + 2) << '\n';
  }
  return out_path;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc == 3 ? argv[1] : "";
  if (mode != "loader" && mode != "mach") {
    std::fprintf(stderr, "usage: %s loader|mach FILE\n", argv[0]);
    return 2;
  }
  auto plain = plainFeaturizer();
  if (mode == "loader") {
    timeLoader("", plain, argv[2]);
    return 0;
  }
  std::string ids = withIdLabels(argv[2]);
  timeLoader("plain ", plain, ids);
  auto index = std::make_shared<dataset::mach::MachIndex>(10000, 4, 10);
  MachFeaturizer mach(columnTypes(), {}, "label", index, TabularOptions{},
                      data::ValueFillType::Ones);
  timeLoader("mach ", mach, ids);
  return 0;
}
