// Query reformulation on a phrase file and a file of misspelled queries:
//   bench_QueryReformulationBench PHRASES QUERIES [THREADS=4] [SIZE=small]
// PHRASES has the column "target"; QUERIES has "source" (a phrase with
// character edits) and "target" (the phrase it came from). Trains without
// and with the spell checker and prints, for each, one line:
//   velmora spell=<0|1> train_s=<s> queries_per_s=<q> recall_at_5=<r>
// Queries run as one batch on THREADS threads; training uses every core.
// Run through bench/run_query_reformulation_bench.sh.

#include <velmora/automl/ovex/QueryReformulator.h>
#include <velmora/dataset/CsvParser.h>
#include <velmora/dataset/FileDataSource.h>
#include <velmora/utils/Random.h>

#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

using namespace velmora;
using automl::ovex::QueryReformulator;

namespace {

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
      .count();
}

struct Queries {
  dataset::MapInputBatch rows;
  std::vector<std::string> targets;
};

Queries readQueries(const std::string& path) {
  std::ifstream file(path);
  std::string line;
  std::getline(file, line);  // header: source,target
  Queries queries;
  while (std::getline(file, line)) {
    auto fields = dataset::csv::parseLine(line, ',');
    queries.rows.push_back({{"phrase", fields.at(0)}});
    queries.targets.push_back(fields.at(1));
  }
  return queries;
}

void run(bool spell, const std::string& phrases, const Queries& queries,
         int threads, const std::string& size) {
  setSeed(1);
  QueryReformulator model(std::string("source"), "target", size, spell, ',',
                          std::nullopt, {});
  auto start = std::chrono::steady_clock::now();
  model.train(std::make_shared<dataset::FileDataSource>(phrases), 10000,
              /* verbose= */ false);
  double train_s = secondsSince(start);

  const int all = omp_get_max_threads();
  omp_set_num_threads(threads);
  model.predict({queries.rows.front()}, 5);  // warm the threads
  start = std::chrono::steady_clock::now();
  auto answers = model.predict(queries.rows, 5);
  double query_s = secondsSince(start);
  omp_set_num_threads(all);

  size_t hits = 0;
  for (size_t i = 0; i < queries.targets.size(); i++) {
    const auto& found = answers.first[i];
    hits += std::find(found.begin(), found.end(), queries.targets[i]) !=
            found.end();
  }
  std::printf(
      "velmora spell=%d train_s=%.3f queries_per_s=%.0f recall_at_5=%.4f\n",
      spell ? 1 : 0, train_s,
      static_cast<double>(queries.rows.size()) / query_s,
      static_cast<double>(hits) / static_cast<double>(queries.targets.size()));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s PHRASES QUERIES [THREADS] [SIZE]\n",
                 argv[0]);
    return 2;
  }
  int threads = argc > 3 ? std::atoi(argv[3]) : 4;
  std::string size = argc > 4 ? argv[4] : "small";
  auto queries = readQueries(argv[2]);
  run(false, argv[1], queries, threads, size);
  run(true, argv[1], queries, threads, size);
  return 0;
}
