// Times the older featurisation road's readers on a file:
//   svm-dump FILE     prints every SVM line as the featurizer reads it
//                     ("labels;index:value ...", values as %.9g)
//   svm-time FILE     rows/s of loading the whole file into datasets through
//                     a DatasetLoader with the SVM featurizer
//   csv-time FILE     rows/s of splitting every row into its fields: chunks of
//                     2048 lines read from the file, rows parsed in parallel
// The thread count is OpenMP's (OMP_NUM_THREADS).

#include <velmora/dataset/CsvParser.h>
#include <velmora/dataset/DatasetLoader.h>
#include <velmora/dataset/FileDataSource.h>
#include <velmora/dataset/SvmFeaturizer.h>

#include <omp.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace velmora;

namespace {

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
      .count();
}

std::shared_ptr<dataset::DatasetLoader> svmLoader(const std::string& path) {
  return std::make_shared<dataset::DatasetLoader>(
      std::make_shared<dataset::FileDataSource>(path),
      std::make_shared<dataset::SvmFeaturizer>(/* softmax= */ false),
      /* shuffle= */ false, dataset::DatasetShuffleConfig{0, 0});
}

int svmDump(const std::string& path) {
  auto datasets = svmLoader(path)->loadAll(2048, /* verbose= */ false);
  for (uint64_t b = 0; b < datasets[0]->numBatches(); b++) {
    const auto& data = datasets[0]->get(b);
    const auto& labels = datasets[1]->get(b);
    for (size_t i = 0; i < data.batchSize(); i++) {
      std::string line;
      for (uint32_t k = 0; k < labels[i].len; k++) {
        line += (k ? "," : "") + std::to_string(labels[i].active_neurons[k]);
      }
      line += ";";
      char pair[64];
      for (uint32_t k = 0; k < data[i].len; k++) {
        std::snprintf(pair, sizeof(pair), "%s%u:%.9g", k ? " " : "",
                      data[i].active_neurons[k], data[i].activations[k]);
        line += pair;
      }
      std::puts(line.c_str());
    }
  }
  return 0;
}

constexpr int kRepeats = 3;

// The best of a few runs, after one that warms the page cache.
template <typename Run>
double bestSeconds(Run run) {
  run();
  double best = 0;
  for (int r = 0; r < kRepeats; r++) {
    auto start = std::chrono::steady_clock::now();
    run();
    double seconds = secondsSince(start);
    best = r == 0 ? seconds : std::min(best, seconds);
  }
  return best;
}

int svmTime(const std::string& path) {
  uint64_t rows = 0;
  double seconds = bestSeconds(
      [&] { rows = svmLoader(path)->loadAll(2048, false)[0]->len(); });
  std::printf("svm rows %lu seconds %.4f rows_per_s %.0f threads %d\n",
              static_cast<unsigned long>(rows), seconds,
              static_cast<double>(rows) / seconds, omp_get_max_threads());
  return 0;
}

int csvTime(const std::string& path) {
  auto run = [&](uint64_t& fields) {
    dataset::FileDataSource source(path);
    uint64_t rows = 0;
    fields = 0;
    while (auto lines = source.nextBatch(2048)) {
      const auto& chunk = *lines;
      const int64_t n = static_cast<int64_t>(chunk.size());
      uint64_t chunk_fields = 0;
#pragma omp parallel for schedule(static) reduction(+ : chunk_fields)
      for (int64_t i = 0; i < n; i++) {
        chunk_fields += dataset::csv::parseLine(chunk[i], ',').size();
      }
      rows += chunk.size();
      fields += chunk_fields;
    }
    return rows;
  };
  uint64_t fields = 0;
  uint64_t rows = 0;
  double seconds = bestSeconds([&] { rows = run(fields); });
  std::printf(
      "csv rows %lu fields %lu seconds %.4f rows_per_s %.0f threads %d\n",
      static_cast<unsigned long>(rows), static_cast<unsigned long>(fields),
      seconds, static_cast<double>(rows) / seconds, omp_get_max_threads());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s svm-dump|svm-time|csv-time FILE\n",
                 argv[0]);
    return 2;
  }
  std::string mode = argv[1];
  if (mode == "svm-dump") return svmDump(argv[2]);
  if (mode == "svm-time") return svmTime(argv[2]);
  if (mode == "csv-time") return csvTime(argv[2]);
  std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
  return 2;
}
