// Times TabularHashFeatures on a CSV file without header whose first 10
// columns are numbers in [0, 1000) and whose next 10 are categories, into
// 2^20 unigram features:
//   rows FILE    the rows already split into cells (what FeatureHasher is
//                given): one parallel loop over rows, one vector per row
//   lines FILE   the lines through the tabular featurizer in chunks of 2048
//                (CSV parsing and batches included)
// Prints rows/s and the number of features written (the thread count is
// OpenMP's).

#include <velmora/dataset/BlockList.h>
#include <velmora/dataset/TabularFeaturizer.h>
#include <velmora/dataset/SegmentedFeatureVector.h>
#include <velmora/dataset/blocks/TabularHashFeatures.h>

#include <omp.h>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

using namespace velmora;
using namespace velmora::dataset;

namespace {

constexpr uint32_t kNumeric = 10;
constexpr uint32_t kCategorical = 10;
constexpr uint32_t kRange = 1u << 20;
constexpr size_t kChunk = 2048;

std::shared_ptr<TabularHashFeatures> block() {
  std::vector<TabularColumnSpec> specs;
  for (uint32_t c = 0; c < kNumeric; c++) {
    specs.push_back(TabularColumnSpec::numeric(ColumnIdentifier(c), 0, 1000,
                                               100));
  }
  for (uint32_t c = kNumeric; c < kNumeric + kCategorical; c++) {
    specs.push_back(TabularColumnSpec::categorical(ColumnIdentifier(c)));
  }
  return std::make_shared<TabularHashFeatures>(specs, kRange, false);
}

std::vector<std::string> split(const std::string& line) {
  std::vector<std::string> cells;
  size_t start = 0;
  while (true) {
    size_t comma = line.find(',', start);
    cells.push_back(line.substr(start, comma - start));
    if (comma == std::string::npos) return cells;
    start = comma + 1;
  }
}

// Seconds of one pass and the features written.
using Pass = std::pair<double, uint64_t>;

Pass hashRows(TabularHashFeatures& hasher,
              const std::vector<std::vector<std::string>>& rows) {
  std::vector<TovelVector> out(rows.size());  // the caller's storage
  auto start = std::chrono::steady_clock::now();
  const int64_t n = static_cast<int64_t>(rows.size());
  // Rows handed out in runs, so a thread the shared machine stalls holds
  // back little.
#pragma omp parallel for schedule(dynamic, 256)
  for (int64_t i = 0; i < n; i++) {
    RowSampleRef row(rows[i]);
    SegmentedSparseFeatureVector vector(false);
    vector.addFeatureSegment(hasher.featureDim());
    hasher.buildSegment(row, vector);
    out[i] = vector.toTovelVector();
  }
  double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
          .count();
  uint64_t features = 0;
  for (const auto& v : out) features += v.len;
  return {seconds, features};
}

Pass featurizeLines(TabularFeaturizer& featurizer,
                    const std::vector<LineBatch>& chunks) {
  auto start = std::chrono::steady_clock::now();
  uint64_t features = 0;
  for (const auto& chunk : chunks) {
    auto batches = featurizer.featurize(chunk);
    for (size_t i = 0; i < batches[0].batchSize(); i++) {
      features += batches[0][i].len;
    }
  }
  double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
          .count();
  return {seconds, features};
}

}  // namespace

int main(int argc, char** argv) {
  const bool by_rows = argc == 3 && std::strcmp(argv[1], "rows") == 0;
  if (argc != 3 || (!by_rows && std::strcmp(argv[1], "lines") != 0)) {
    std::fprintf(stderr, "usage: %s rows|lines FILE\n", argv[0]);
    return 2;
  }
  auto hasher = block();
  TabularFeaturizer featurizer({BlockList({hasher})}, false, ',');
  std::vector<LineBatch> chunks(1);
  std::vector<std::vector<std::string>> rows;
  std::ifstream file(argv[2]);
  std::string line;
  while (std::getline(file, line)) {
    if (by_rows) {
      rows.push_back(split(line));
    } else {
      if (chunks.back().size() == kChunk) chunks.emplace_back();
      chunks.back().push_back(line);
    }
  }
  const uint64_t num_rows =
      by_rows ? rows.size() : (chunks.size() - 1) * kChunk + chunks.back().size();
  double best = 0;
  uint64_t features = 0;
  for (int run = 0; run < 6; run++) {  // the first warms up
    auto [seconds, written] = by_rows ? hashRows(*hasher, rows)
                                      : featurizeLines(featurizer, chunks);
    features = written;
    if (run == 1 || (run > 1 && seconds < best)) best = seconds;
  }
  std::printf(
      "tabular rows %lu features %lu seconds %.4f rows_per_s %.0f threads %d\n",
      static_cast<unsigned long>(num_rows), static_cast<unsigned long>(features),
      best, static_cast<double>(num_rows) / best, omp_get_max_threads());
  return 0;
}
