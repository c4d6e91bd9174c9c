// Times a sparse PatchEmbedding (emb_dim 100,000, sparsity 0.01) followed by
// a PatchSum, forward and backward over batches of dense patches, the pair a
// seismic embedding model trains. bench/patch_torch.py runs the same pair as
// dense PyTorch; bench/run_patch_bench.sh runs both.
//   bench_PatchBench [batch_size] [n_patches] [patch_dim] [batches]

#include <omp.h>
#include <velmora/core/Adam.h>
#include <velmora/core/Input.h>
#include <velmora/core/ops/PatchEmbedding.h>
#include <velmora/core/ops/PatchSum.h>
#include <velmora/utils/ParallelExceptions.h>
#include <velmora/utils/Random.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

using namespace velmora;
using namespace velmora::tovel;

namespace {

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
      .count();
}

template <class F>
void forEachSample(uint32_t batch_size, F&& body) {
  ParallelExceptions errors;
#pragma omp parallel for schedule(dynamic, 1)
  for (uint32_t i = 0; i < batch_size; i++) {
    errors.run([&] { body(i); });
  }
  errors.rethrow();
}

}  // namespace

int main(int argc, char** argv) {
  const uint32_t batch_size = argc > 1 ? std::atoi(argv[1]) : 32;
  const uint32_t n_patches = argc > 2 ? std::atoi(argv[2]) : 16;
  const uint32_t patch_dim = argc > 3 ? std::atoi(argv[3]) : 64;
  const uint32_t batches = argc > 4 ? std::atoi(argv[4]) : 10;
  const uint32_t emb_dim = 100000;
  std::printf(
      "velmora: %d threads, batch %u, %u patches of %u, emb_dim %u, "
      "sparsity 0.01\n",
      omp_get_max_threads(), batch_size, n_patches, patch_dim, emb_dim);

  setSeed(1);
  auto build_start = std::chrono::steady_clock::now();
  auto embedding =
      PatchEmbedding::make(emb_dim, patch_dim, n_patches, 0.01f, "relu");
  auto sum = PatchSum::make(n_patches, emb_dim);
  embedding->initOptimizer(AdamFactory::make(), false);
  auto x = Input::make(n_patches * patch_dim);
  auto patches = embedding->apply({x});
  auto summed = sum->apply({patches});
  std::printf("velmora: built the layer and its hash tables in %.2fs\n",
              secondsSince(build_start));

  Mt19937 gen(7);
  NormalSampler normal(0.0f, 1.0f);
  std::vector<std::vector<float>> inputs(batches);
  for (auto& values : inputs) {
    values.resize(size_t(batch_size) * n_patches * patch_dim);
    for (auto& v : values) {
      v = normal(gen);
    }
  }
  std::vector<float> output_grad(emb_dim);
  for (auto& g : output_grad) {
    g = 0.01f * normal(gen);
  }
  patches->allocate(batch_size, /* use_sparsity= */ true);
  summed->allocate(batch_size, /* use_sparsity= */ true);

  auto setBatch = [&](uint32_t b) {
    const auto& values = inputs[b % batches];
    x->setTensor(Tensor::fromArray(nullptr, values.data(), batch_size,
                                   n_patches * patch_dim, n_patches * patch_dim,
                                   false));
  };
  // One sample's forward through both ops and its backward through the sum.
  auto beforePatchBackward = [&](uint32_t i) {
    patches->forward(i, true);
    summed->forward(i, true);
    TovelVector& out = summed->tensor()->getVector(i);
    std::copy(output_grad.begin(), output_grad.end(), out.gradients);
    patches->tensor()->getVector(i).zeroGradients();
    summed->backpropagate(i);
  };

  double total = 0.0;
  double checksum = 0.0;
  // The first batch warms caches and the allocator; it is not timed.
  for (uint32_t b = 0; b <= batches; b++) {
    setBatch(b);
    auto start = std::chrono::steady_clock::now();
    forEachSample(batch_size, [&](uint32_t i) {
      beforePatchBackward(i);
      patches->backpropagate(i);
    });
    double took = secondsSince(start);
    if (b > 0) {
      total += took;
    }
    checksum += summed->tensor()->getVector(0).activations[0];
  }
  std::printf(
      "velmora: %.1f ms per batch forward+backward, %.0f samples/s "
      "(checksum %.4g)\n",
      1000.0 * total / batches, batch_size * batches / total, checksum);

  // The patch layer's backward alone, both ways, alternating batch by batch:
  // each sample's patches in parallel under the kernel's row locks, or all
  // the batch's patches as one batch of rows, each gradient row taking them
  // in order, as training runs it.
  double each_total = 0.0;
  double rows_total = 0.0;
  for (uint32_t b = 0; b <= 2 * batches; b++) {
    setBatch(b);
    forEachSample(batch_size, beforePatchBackward);
    const bool rows = b % 2 == 1;
    if (rows && !embedding->computesWholeBatch({x}, patches->tensor())) {
      std::fprintf(stderr, "the patch layer refused the batch of rows\n");
      return 1;
    }
    auto start = std::chrono::steady_clock::now();
    if (rows) {
      embedding->backpropagateBatch({x}, patches->tensor(), batch_size);
    } else {
      forEachSample(batch_size, [&](uint32_t i) { patches->backpropagate(i); });
    }
    double took = secondsSince(start);
    // The first batch is not timed.
    if (b > 0) {
      (rows ? rows_total : each_total) += took;
    }
  }
  std::printf(
      "velmora: patch-layer backward %.1f ms per batch sample by sample, "
      "%.1f ms as patch rows in order\n",
      1000.0 * each_total / batches, 1000.0 * rows_total / batches);
  return 0;
}
