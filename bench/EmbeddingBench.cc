// Times the hot paths of the embedding ops and the label index: a RobeZ
// forward, backward, checked sparse update over a batch of token vectors, and
// FlashIndex queries with a MinHash function over token sets.

#include <velmora/core/Adam.h>
#include <velmora/core/TovelVector.h>
#include <velmora/core/ops/EmbeddingLayer.h>
#include <velmora/hashing/MinHash.h>
#include <velmora/search/FlashIndex.h>
#include <velmora/utils/Random.h>

#include <omp.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

using namespace velmora;

namespace {

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
      .count();
}

// The generator is taken by reference and moves on, so successive calls give different batches
// while a fixed seed keeps the whole run repeatable. Ids lie in [0, 1000000) and may repeat within
// a row.
std::vector<TovelVector> tokenBatch(uint32_t n, uint32_t tokens, Mt19937& gen) {
  std::vector<TovelVector> batch;
  for (uint32_t i = 0; i < n; i++) {
    std::vector<uint32_t> ids(tokens);
    for (auto& id : ids) {
      id = gen() % 1000000;
    }
    batch.push_back(
        TovelVector::makeSparseVector(ids, std::vector<float>(tokens, 1.0f)));
  }
  return batch;
}

}  // namespace

int main() {
  setSeed(1);
  Mt19937 gen(7);
  const uint32_t batch_size = 2048;
  std::printf("%d threads\n", omp_get_max_threads());

  tovel::EmbeddingLayer layer(
      tovel::EmbeddingLayerConfig(4, 64, 22, 64, "sum", std::nullopt), 3);
  layer.initOptimizer(tovel::AdamFactory::make(), false);
  auto tokens = tokenBatch(batch_size, 32, gen);
  std::vector<TovelVector> outputs;
  // Outputs are allocated once, outside the clock, and reused by each repetition. They carry
  // gradient buffers because the loop writes the gradients itself.
  for (uint32_t i = 0; i < batch_size; i++) {
    outputs.push_back(TovelVector::makeDenseVectorWithGradients(
        std::vector<float>(layer.dim(), 0.0f)));
  }
  const int reps = 10;
  auto start = std::chrono::steady_clock::now();
  for (int r = 0; r < reps; r++) {
#pragma omp parallel for schedule(static)
    // Each iteration writes only its own output vector; what the threads share is the layer.
    for (uint32_t i = 0; i < batch_size; i++) {
      layer.forward(tokens[i], outputs[i]);
      // A constant gradient takes the place of a loss, so backpropagation has nonzero values to
      // spread without the cost of a loss being timed.
      for (uint32_t k = 0; k < layer.dim(); k++) {
        outputs[i].gradients[k] = 0.001f;
      }
      layer.backpropagate(tokens[i], outputs[i]);
    }
    // Checked first, as a model's update is.
    velmora::tovel::UpdateCheck check;
    // The step count starts at 1 because Adam's bias correction divides by 1 - beta^t, which is
    // zero at t = 0. The check gets the same rate and step as the update that follows.
    layer.checkUpdate(check, 0.001f, r + 1);
    if (check.refused()) {
      std::abort();
    }
    layer.updateParameters(0.001f, r + 1);
  }
  // This is the mean over all repetitions, not the best, and it covers forward, backward, check
  // and update. A total of 0.5 s over 10 repetitions prints as 50 ms.
  std::printf(
      "RobeZ (4 x 64 lookups, 32 tokens, 2^22 block): %.2f ms per "
      "batch of %u\n",
      secondsSince(start) / reps * 1e3, batch_size);

  search::FlashIndex index(std::make_shared<hashing::MinHash>(2, 32, 100000, 5),
                           128);
  // The vectors are built before the clock restarts, so only indexing is timed. Each label is the
  // vector's position in the batch.
  auto indexed = tokenBatch(100000, 16, gen);
  std::vector<uint32_t> labels(indexed.size());
  for (uint32_t i = 0; i < labels.size(); i++) {
    labels[i] = i;
  }
  start = std::chrono::steady_clock::now();
  index.addBatch(indexed, labels);
  std::printf("FlashIndex add of %zu vectors: %.2f ms\n", indexed.size(),
              secondsSince(start) * 1e3);
  // The queries are copies of the first 10000 indexed vectors, so each one has an exact match in
  // the index.
  std::vector<TovelVector> queries(indexed.begin(), indexed.begin() + 10000);
  start = std::chrono::steady_clock::now();
  auto results = index.queryBatch(queries, 10, true);
  std::printf("FlashIndex query of %zu vectors, top 10: %.2f us each\n",
              queries.size(), secondsSince(start) / queries.size() * 1e6);
  // The exit code depends on the query results: an empty result list ends the program with 1.
  return results.first.empty() ? 1 : 0;
}
