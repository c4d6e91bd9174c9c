// Times forward+backward of one large output layer, sparse against dense.
// Build with -DVELMORA_BUILD_BENCH=ON and run
// build/bench/bench_FullyConnectedBench [threads].

#include <velmora/core/ComparativeLoss.h>
#include <velmora/core/Input.h>
#include <velmora/core/Model.h>
#include <velmora/core/ops/FullyConnected.h>
#include <velmora/utils/Random.h>
#include <velmora/utils/RegionLocks.h>

#include <omp.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

using namespace velmora::tovel;

namespace {

constexpr uint32_t kInputDim = 128;
constexpr uint32_t kOutputDim = 100000;
constexpr uint32_t kBatch = 256;

struct Batch {
  TensorPtr x;
  TensorPtr y;
};

// The seed shifts both inputs and labels, so batches differ yet are the same on every run. For
// seed 1 and row 2 the label is (104729 + 15838) % 100000 = 20567.
Batch makeBatch(uint32_t seed) {
  std::vector<float> x;
  std::vector<uint32_t> y;
  std::vector<float> ones(kBatch, 1.0f);
  for (uint32_t i = 0; i < kBatch; i++) {
    for (uint32_t j = 0; j < kInputDim; j++) {
      x.push_back(
          std::sin(0.01f * static_cast<float>(seed * 7919 + i * 131 + j)));
    }
    y.push_back((seed * 104729u + i * 7919u) % kOutputDim);
  }
  // The input has no index array and kInputDim values per row, so it is dense. The label tensor is
  // sparse, with one index of value 1 per row.
  return {
      Tensor::fromArray(nullptr, x.data(), kBatch, kInputDim, kInputDim, false),
      Tensor::fromArray(y.data(), ones.data(), kBatch, kOutputDim, 1, false)};
}

// Milliseconds per trainOnBatch (forward and backward, no update).
double timeLayer(float sparsity, int repeats) {
  // Each call builds its own network, so the sparse and dense timings share no weights or
  // gradients.
  auto x = Input::make(kInputDim);
  auto label = Input::make(kOutputDim);
  auto fc = FullyConnected::make(kOutputDim, kInputDim, sparsity, "softmax");
  auto out = fc->apply(x);
  auto model =
      Model::make({x}, {out}, {CategoricalCrossEntropy::make(out, label)});
  std::vector<Batch> batches;
  // One batch more than `repeats` is made: batch 0 is for the untimed warm-up and batches 1 to
  // `repeats` are timed. Building them here keeps data generation out of the measurement.
  for (int i = 0; i <= repeats; i++) {
    batches.push_back(makeBatch(static_cast<uint32_t>(i)));
  }
  model->trainOnBatch({batches[0].x}, {batches[0].y});  // warm up, allocate
  auto start = std::chrono::steady_clock::now();
  for (int i = 1; i <= repeats; i++) {
    model->trainOnBatch({batches[i].x}, {batches[i].y});
  }
  auto end = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::milli>(end - start).count() /
         repeats;
}

// The sparse backward's shared writes in isolation: every sample adds
// x * g into 1000 of the 100000 gradient rows (128 columns each), guarded
// either by one lock per row (the layer's scheme) or by an atomic add per
// weight. Milliseconds per batch.
double timeAccumulation(bool row_locks) {
  const uint32_t rows_per_sample = 1000;
  // 100000 rows of 128 floats come to 12.8 million values, about 51 MB; the product is widened to
  // 64 bits before multiplying.
  std::vector<float> grads(uint64_t(kOutputDim) * kInputDim, 0.0f);
  velmora::RegionLocks locks(kOutputDim);
  std::vector<float> x(kInputDim, 0.5f);
  auto run = [&] {
#pragma omp parallel for schedule(static)
    for (uint32_t s = 0; s < kBatch; s++) {
      for (uint32_t r = 0; r < rows_per_sample; r++) {
        // Sample 1, r = 2 gives (7919 + 209458) % 100000 = 17377. Since 104729 shares no factor
        // with 100000, the 1000 rows of one sample are distinct, and contention arises only
        // between samples handled by different threads.
        uint64_t n = (uint64_t(s) * 7919u + uint64_t(r) * 104729u) % kOutputDim;
        float g = 0.001f * static_cast<float>(r % 13);
        float* row = grads.data() + n * kInputDim;
        // With the lock held, the 128 additions are plain ones that can be vectorised, at the
        // price of blocking other threads from that row. The atomic branch never blocks a whole
        // row but pays for synchronisation on each weight. Without either, two threads adding to
        // one row could lose updates.
        if (row_locks) {
          locks.lock(n);
          for (uint32_t j = 0; j < kInputDim; j++) {
            row[j] += x[j] * g;
          }
          locks.unlock(n);
        } else {
          for (uint32_t j = 0; j < kInputDim; j++) {
#pragma omp atomic
            row[j] += x[j] * g;
          }
        }
      }
    }
  };
  // An untimed first pass starts the thread team and brings the buffers into cache as far as they
  // fit.
  run();
  auto start = std::chrono::steady_clock::now();
  const int repeats = 10;
  for (int i = 0; i < repeats; i++) {
    run();
  }
  auto end = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::milli>(end - start).count() /
         repeats;
}

}  // namespace

int main(int argc, char** argv) {
  // The thread count must be set before the timings, as their parallel regions pick it up. Without
  // an argument OpenMP's default applies.
  if (argc > 1) {
    omp_set_num_threads(std::atoi(argv[1]));
  }
  velmora::setSeed(1);
  // The dense layer gets fewer repetitions because each of its batches computes all 100000
  // outputs. Both results are means per batch, so their ratio still holds.
  double sparse = timeLayer(0.01f, 20);
  double dense = timeLayer(1.0f, 3);
  std::printf(
      "output layer %u x %u, batch %u, %d threads\n"
      "  sparse (0.01): %8.2f ms per batch\n"
      "  dense        : %8.2f ms per batch\n"
      "  speed-up     : %8.1fx\n",
      kOutputDim, kInputDim, kBatch, omp_get_max_threads(), sparse, dense,
      dense / sparse);
  // The order in which these two argument calls run is unspecified. That does not mix their
  // results, as each call allocates its own gradients and locks.
  std::printf(
      "gradient accumulation of the sparse backward, per batch\n"
      "  one lock per row     : %8.2f ms\n"
      "  atomic add per weight: %8.2f ms\n",
      timeAccumulation(true), timeAccumulation(false));
  return 0;
}
