// Times the text tokenizer, tabular and feature-hash transformations over a
// file of rows "w1 ... w20<TAB>c0<TAB>...<TAB>c4": the text becomes unigram
// indices below 2^20, the five categories one tabular token each, and a
// feature hash folds both into one vector below 2^20. Prints the best rows/s
// of three runs and the number of features written; the thread count is the
// second argument.
//   bench_TransformationsBench FILE THREADS

#include <velmora/data/transformations/FeatureHash.h>
#include <velmora/data/transformations/Pipeline.h>
#include <velmora/data/transformations/Tabular.h>
#include <velmora/data/transformations/TextTokenizer.h>

#include <omp.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

using namespace velmora;
using namespace velmora::data;

namespace {

constexpr uint64_t kDim = 1u << 20;
constexpr size_t kCategories = 5;

ColumnMap readRows(const std::string& path) {
  std::vector<std::string> names{"text"};
  for (size_t c = 0; c < kCategories; c++) {
    names.push_back("c" + std::to_string(c));
  }
  std::vector<std::vector<std::string>> columns(names.size());
  std::ifstream file(path);
  std::string line;
  while (std::getline(file, line)) {
    size_t start = 0;
    for (size_t c = 0; c < names.size(); c++) {
      size_t end = c + 1 < names.size() ? line.find('\t', start) : line.size();
      columns[c].push_back(line.substr(start, end - start));
      start = end + 1;
    }
  }
  return ColumnMap::fromStringColumns(names, std::move(columns));
}

TransformationPtr pipeline() {
  std::vector<CategoricalColumn> categories;
  for (size_t c = 0; c < kCategories; c++) {
    categories.emplace_back("c" + std::to_string(c));
  }
  return Pipeline::make(
      {std::make_shared<TextTokenizer>(
           "text", "words", std::nullopt,
           std::make_shared<dataset::NaiveSplitTokenizer>(' '),
           std::make_shared<dataset::NGramEncoder>(1), false, kDim),
       std::make_shared<Tabular>(std::vector<NumericalColumn>{},
                                 std::move(categories), "categories", false),
       std::make_shared<FeatureHash>(
           std::vector<std::string>{"words", "categories"}, "indices",
           "values", kDim)});
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s FILE THREADS\n", argv[0]);
    return 2;
  }
  omp_set_num_threads(std::stoi(argv[2]));
  ColumnMap rows = readRows(argv[1]);
  auto transformation = pipeline();
  double best = 1e300;
  size_t features = 0;
  for (int run = 0; run < 3; run++) {
    ColumnMap input = rows;  // shares the columns, copies nothing
    auto start = std::chrono::steady_clock::now();
    ColumnMap output = transformation->applyStateless(std::move(input));
    double seconds = std::chrono::duration<double>(
                         std::chrono::steady_clock::now() - start)
                         .count();
    best = std::min(best, seconds);
    auto indices = output.getArrayColumn<uint32_t>("indices");
    features = 0;
    for (size_t i = 0; i < indices->numRows(); i++) {
      features += indices->row(i).size();
    }
  }
  std::printf("rows %zu rows_per_s %.0f features %zu\n", rows.numRows(),
              static_cast<double>(rows.numRows()) / best, features);
  return 0;
}
