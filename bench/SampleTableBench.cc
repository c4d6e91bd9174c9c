// Times ColumnMap::fromSamples, the table that every batch of Python rows
// (predict_batch, train_batch and the like) becomes before featurizing.
//
//   bench_SampleTableBench [rows=4096] [columns=4] [repeats=2000]
//
// Prints the best and the median time per table over 9 runs of `repeats`
// tables each.

#include <velmora/data/ColumnMap.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using namespace velmora;

int main(int argc, char** argv) {
  size_t rows = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 4096;
  size_t columns = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 4;
  size_t repeats = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 2000;

  std::vector<std::unordered_map<std::string, std::string>> samples(rows);
  for (size_t r = 0; r < rows; r++) {
    for (size_t c = 0; c < columns; c++) {
      samples[r]["column" + std::to_string(c)] =
          "some words of row " + std::to_string(r);
    }
  }

  std::vector<double> runs;
  size_t checksum = 0;
  for (int run = 0; run < 9; run++) {
    auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < repeats; i++) {
      checksum += data::ColumnMap::fromSamples(samples).numRows();
    }
    runs.push_back(std::chrono::duration<double>(
                       std::chrono::steady_clock::now() - start)
                       .count() /
                   static_cast<double>(repeats));
  }
  std::sort(runs.begin(), runs.end());
  std::printf("%zu rows x %zu columns: best %.1f us, median %.1f us (%zu)\n",
              rows, columns, runs.front() * 1e6, runs[runs.size() / 2] * 1e6,
              checksum);
  return 0;
}
