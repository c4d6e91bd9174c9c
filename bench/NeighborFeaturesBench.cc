// Times NeighborFeatures over a stored graph read from a file written by
// bench/neighbor_features_bench.py:
//   bench_NeighborFeaturesBench <graph.bin> [repeats] [output.bin]
// The file holds u64 nodes, neighbours per node and features per node, then
// every node's neighbour ids (u32) and every node's features (f32). Threads
// come from OMP_NUM_THREADS. Prints "nbr_features <rows> <seconds> <rows/s>"
// for the best run; with an output path, also writes the rows (f32).

#include <velmora/data/transformations/GraphTransformations.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

using namespace velmora;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <graph.bin> [repeats] [output.bin]\n",
                 argv[0]);
    return 2;
  }
  int repeats = argc > 2 ? std::stoi(argv[2]) : 5;
  std::ifstream input(argv[1], std::ios::binary);
  uint64_t header[3];
  if (!input.read(reinterpret_cast<char*>(header), sizeof(header))) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }
  const uint64_t nodes = header[0], degree = header[1], dim = header[2];
  std::vector<uint32_t> neighbors(nodes * degree);
  std::vector<float> features(nodes * dim);
  input.read(reinterpret_cast<char*>(neighbors.data()),
             neighbors.size() * sizeof(uint32_t));
  input.read(reinterpret_cast<char*>(features.data()),
             features.size() * sizeof(float));
  if (!input) {
    std::fprintf(stderr, "%s is too short\n", argv[1]);
    return 1;
  }

  auto graph = std::make_shared<automl::GraphInfo>(dim);
  for (uint64_t n = 0; n < nodes; n++) {
    graph->insertNode(
        n, std::vector<float>(&features[n * dim], &features[(n + 1) * dim]),
        std::vector<uint64_t>(&neighbors[n * degree],
                              &neighbors[(n + 1) * degree]));
  }
  data::State state(graph);
  std::vector<uint32_t> ids(nodes);
  std::iota(ids.begin(), ids.end(), 0u);
  data::ColumnMap rows(
      {{"node", data::TokenColumn::make(std::move(ids), std::nullopt)}});
  data::NeighborFeatures transform("node", "features");

  double best = 1e30;
  data::ColumnMap out;
  for (int r = 0; r < repeats; r++) {
    auto start = std::chrono::steady_clock::now();
    out = transform.apply(rows, state);
    double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
            .count();
    best = std::min(best, secs);
  }
  std::printf("nbr_features %llu %.4f %.0f\n",
              static_cast<unsigned long long>(nodes), best, nodes / best);

  if (argc > 3) {
    std::ofstream output(argv[3], std::ios::binary);
    auto column = out.getArrayColumn<float>("features");
    for (uint64_t n = 0; n < nodes; n++) {
      auto row = column->row(n);
      output.write(reinterpret_cast<const char*>(row.begin()),
                   row.size() * sizeof(float));
    }
  }
  return 0;
}
