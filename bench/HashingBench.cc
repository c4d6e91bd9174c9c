// Times the hot paths of neuron sampling: DWTA hashing of one dense input,
// and query and rebuild of an LSH index over a wide layer; and what building
// and loading a DWTA function cost, for the layer's function and for files
// that claim far more bins (as tables or as hashes of a table) than they
// hold slots.
//
//   bench_HashingBench [neurons 100000] [sparsity 0.005] [input_dim 256]
//
// The README seismic block's patch layer: 100000 0.01 8.

#include <velmora/core/TovelVector.h>
#include <velmora/core/sampling/DWTASamplingConfig.h>
#include <velmora/core/sampling/LshIndex.h>
#include <velmora/hashing/DWTAHashFunction.h>
#include <velmora/utils/Random.h>

#include <omp.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

using namespace velmora;

namespace {

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
      .count();
}

double cpuSecondsSince(std::clock_t start) {
  return static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
}

// The stream form of a DWTA function of num_tables tables of per_table bins
// of one position each, whose three slots name the first three bins: 76
// bytes.
std::string claimedBinsFile(uint32_t num_tables, uint32_t per_table = 1) {
  std::string bytes;
  auto put = [&](auto value) {
    bytes.append(reinterpret_cast<const char*>(&value), sizeof(value));
  };
  for (uint32_t field :
       {num_tables, 1u, per_table, num_tables * per_table, 3u, 1u, 0u, 1u}) {
    put(field);
  }
  put(uint64_t{3});
  for (uint32_t bin : {0u, 1u, 2u}) put(bin);
  put(uint64_t{3});
  for (int i = 0; i < 3; i++) put(uint32_t{0});
  put(uint32_t{7});
  return bytes;
}

// Milliseconds of the fastest of `runs` loads of the stream form `bytes`.
double fastestLoadMs(const std::string& bytes, int runs) {
  double best = 1e30;
  for (int r = 0; r < runs; r++) {
    std::istringstream in(bytes);
    auto start = std::chrono::steady_clock::now();
    auto loaded = hashing::DWTAHashFunction::loadStream(in);
    best = std::min(best, secondsSince(start));
  }
  return best * 1e3;
}

}  // namespace

int main(int argc, char** argv) {
  setSeed(1);
  const uint32_t dim =
      argc > 1 ? static_cast<uint32_t>(std::stoul(argv[1])) : 100000;
  const float sparsity = argc > 2 ? std::stof(argv[2]) : 0.005f;
  const uint32_t input_dim =
      argc > 3 ? static_cast<uint32_t>(std::stoul(argv[3])) : 256;

  auto config = tovel::DWTASamplingConfig::autotune(dim, sparsity, false);
  std::printf(
      "layer %u x %u, sparsity %g: num_tables=%u hashes_per_table=%u "
      "range_pow=%u reservoir=%u, %d threads, row kernel %s\n",
      dim, input_dim, sparsity, config->numTables(), config->hashesPerTable(),
      config->rangePow(), config->reservoirSize(), omp_get_max_threads(),
      hashing::DWTAHashFunction::rowKernels().front().c_str());

  // DWTA hashing of dense vectors (distinct random inputs, so the
  // comparisons inside are as unpredictable as on real data).
  auto fn = config->getHashFunction(input_dim);
  const uint32_t distinct = 64;
  std::vector<float> inputs(distinct * input_dim);
  fillNormal(inputs, 3, 0.0f, 1.0f);
  std::vector<float> input(inputs.begin(), inputs.begin() + input_dim);
  std::vector<uint32_t> hashes(fn->getNumTables());
  const int reps = 20000;
  auto start = std::chrono::steady_clock::now();
  uint64_t sink = 0;
  for (int r = 0; r < reps; r++) {
    fn->hashSingleDense(inputs.data() + (r % distinct) * input_dim, input_dim,
                        hashes.data());
    sink += hashes[0];
  }
  double per_hash = secondsSince(start) / reps;
  std::printf("DWTA dense hash (%u dims, %u tables): %.2f us\n", input_dim,
              fn->getNumTables(), per_hash * 1e6);

  // Building and loading the layer's function, fastest of 20.
  {
    const auto& dwta = dynamic_cast<const hashing::DWTAHashFunction&>(*fn);
    double best = 1e30;
    for (int r = 0; r < 20; r++) {
      auto start = std::chrono::steady_clock::now();
      hashing::DWTAHashFunction built(input_dim, dwta.getHashesPerTable(),
                                      dwta.getNumTables(), config->rangePow(),
                                      dwta.getBinsize(), std::nullopt, r);
      best = std::min(best, secondsSince(start));
    }
    std::ostringstream out;
    dwta.saveStream(out);
    std::printf("DWTA build %.3f ms, load %.3f ms (%zu slots)\n", best * 1e3,
                fastestLoadMs(out.str(), 20), dwta.binMap().size());
  }
  for (uint32_t log_bins : {16u, 20u, 24u}) {
    std::printf("DWTA load of 3 slots in 2^%u bins: %.3f ms\n", log_bins,
                fastestLoadMs(claimedBinsFile(1u << log_bins), 3));
  }
  std::printf("DWTA load of 3 slots in one table of 2^32 - 1 bins: %.3f ms\n",
              fastestLoadMs(claimedBinsFile(1, 4294967295u), 3));

  // LSH index over the layer.
  auto index = std::dynamic_pointer_cast<tovel::LshIndex>(
      config->getNeuronIndex(dim, input_dim));
  std::vector<float> weights(static_cast<size_t>(dim) * input_dim);
  fillNormal(weights, 5, 0.0f, 0.01f);
  index->buildIndex(weights, dim, false);  // warm up
  // A rebuild at 1, 2, 4 and 8 threads, and its two parts: hashing every
  // neuron's weights (table by table, in blocks of rows over the threads, as
  // buildIndex does) and clearing and filling the tables from those hashes.
  // The fastest of several runs: on a shared machine the others are slowed
  // by whoever else runs.
  const int max_threads = omp_get_max_threads();
  const uint32_t num_tables = fn->getNumTables();
  std::vector<uint32_t> by_table(static_cast<size_t>(dim) * num_tables);
  auto hash_rows = [&] {
    const hashing::HashFunction& hash_fn = *index->hashFn();
    const uint32_t blocks = (dim + 255) / 256;
#pragma omp parallel for schedule(dynamic)
    for (uint32_t block = 0; block < blocks; block++) {
      uint32_t first = block * 256;
      hash_fn.hashDenseRowsByTable(
          weights.data() + static_cast<size_t>(first) * input_dim,
          std::min(256u, dim - first), input_dim, by_table.data() + first, dim);
    }
  };
  auto fastest = [](int runs, auto&& work) {
    double best = 1e30, best_cpu = 0;
    for (int r = 0; r < runs; r++) {
      auto start = std::chrono::steady_clock::now();
      std::clock_t cpu_start = std::clock();
      work(r);
      double seconds = secondsSince(start);
      if (seconds < best) {
        best = seconds;
        best_cpu = cpuSecondsSince(cpu_start);
      }
    }
    return std::make_pair(best * 1e3, best_cpu * 1e3);
  };
  // Processor time beside wall time: on a shared machine the wall time of
  // several threads says little, their processor time shows the work.
  std::printf(
      "LSH rebuild of %u neurons, fastest of 5: threads | buildIndex ms "
      "(cpu ms) | hashing ms (cpu ms) | clear+insert ms (cpu ms)\n",
      dim);
  for (int threads : {1, 2, 4, 8}) {
    omp_set_num_threads(threads);
    auto build =
        fastest(5, [&](int r) { index->buildIndex(weights, dim, r % 2 == 1); });
    auto hash = fastest(5, [&](int) { hash_rows(); });
    auto insert = fastest(5, [&](int) {
      index->hashTable()->insertSequentialByTable(dim, 0, by_table.data(),
                                                  /* clear_first= */ true);
    });
    std::printf("%7d | %7.1f (%7.1f) | %7.1f (%7.1f) | %7.1f (%7.1f)\n",
                threads, build.first, build.second, hash.first, hash.second,
                insert.first, insert.second);
  }
  omp_set_num_threads(max_threads);

  const uint32_t count = static_cast<uint32_t>(dim * sparsity);
  const int queries = 20000;
  std::vector<TovelVector> outputs;
  for (int t = 0; t < omp_get_max_threads(); t++) {
    outputs.emplace_back(count, false, false);
  }
  auto sample = TovelVector::makeDenseVector(input);
  auto labels = TovelVector::makeSparseVector({1, 2, 3}, {1, 1, 1});
  start = std::chrono::steady_clock::now();
  for (int q = 0; q < 2000; q++) {
    index->query(sample, outputs[0], &labels);
  }
  std::printf("LSH query, one thread (%u active): %.2f us\n", count,
              secondsSince(start) / 2000 * 1e6);
  start = std::chrono::steady_clock::now();
#pragma omp parallel for schedule(static)
  for (int q = 0; q < queries; q++) {
    index->query(sample, outputs[omp_get_thread_num()], &labels);
  }
  std::printf("LSH query, all threads: %.2f us per query\n",
              secondsSince(start) / queries * 1e6);
  return static_cast<int>(sink == 42);
}
