// Pretrains a seismic embedding model (embedding 256, size "small") on the
// subcubes bench/seismic_volumes.py writes, then times sparse and dense
// inference. Writes each subcube's pretraining label ids to labels.txt in the
// same directory, so that bench/seismic_torch.py trains on the same targets
// in the same order. bench/run_seismic_bench.sh runs both.
//   bench_SeismicBench <dir> [epochs] [batch_size] [learning_rate]

#include <omp.h>
#include <velmora/seismic/SeismicEmbedding.h>
#include <velmora/utils/Random.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

using namespace velmora;
using namespace velmora::tovel;
using namespace velmora::tovel::seismic;

namespace {

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
      .count();
}

// The strides are in bytes, outermost dimension first. With 64 patches of 64 floats they are
// 16384, 256 and 4. The view is given the vector's own pointer, so the vector must stay alive and
// keep its size while the view is in use. `n` may be smaller than the number of subcubes stored,
// which selects the first `n`.
PatchArray viewOf(const std::vector<float>& values, size_t n, size_t n_patches,
                  size_t patch_dim) {
  auto f = static_cast<int64_t>(sizeof(float));
  return PatchArray{values.data(),
                    {n, n_patches, patch_dim},
                    {f * static_cast<int64_t>(n_patches * patch_dim),
                     f * static_cast<int64_t>(patch_dim), f}};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: bench_SeismicBench <dir> [epochs] [batch_size] "
                 "[learning_rate]\n");
    return 2;
  }
  const std::string dir = argv[1];
  const int epochs = argc > 2 ? std::atoi(argv[2]) : 3;
  const size_t batch_size = argc > 3 ? std::atoi(argv[3]) : 32;
  const float learning_rate = argc > 4 ? std::atof(argv[4]) : 1e-3f;

  std::vector<SubcubeMetadata> metadata;
  {
    std::ifstream in(dir + "/metadata.txt");
    std::string name;
    size_t x, y, z;
    // Stops at the first record that does not parse as a name and three integers. The number of
    // records read here decides how many floats are expected from subcubes.f32.
    while (in >> name >> x >> y >> z) {
      metadata.emplace_back(name, x, y, z);
    }
  }
  const size_t n = metadata.size();
  // A 32^3 subcube cut into 8^3 patches gives (32/8)^3 = 64 patches, and max-pooling by 2 leaves
  // (8/2)^3 = 64 values in each. These must agree with the arguments to makeCubic below.
  const size_t n_patches = 64, patch_dim = 64;
  std::vector<float> values(n * n_patches * patch_dim);
  {
    std::ifstream in(dir + "/subcubes.f32", std::ios::binary);
    in.read(reinterpret_cast<char*>(values.data()),
            static_cast<std::streamsize>(values.size() * sizeof(float)));
    // A read that ends early sets the stream's fail bit, so a missing file or one with fewer
    // floats than the metadata calls for ends the run here.
    if (!in) {
      std::fprintf(stderr, "could not read %zu subcubes\n", n);
      return 1;
    }
  }
  std::printf("velmora: %d threads, %zu subcubes 32^3, patches 8^3, max_pool 2 "
              "(%zu x %zu), batch %zu, lr %g\n",
              omp_get_max_threads(), n, n_patches, patch_dim, batch_size,
              learning_rate);

  setSeed(1);
  auto start = std::chrono::steady_clock::now();
  auto model = SeismicEmbedding::makeCubic(32, 8, 256, "small", 2);
  std::printf("velmora: model built in %.2f s\n", secondsSince(start));

  {
    std::ofstream out(dir + "/labels.txt");
    // With a batch size of 1 each batch holds one subcube, so vector 0 is the whole batch and each
    // subcube gets one line of ids.
    for (const TensorList& batch : model->pretrainingLabels(metadata, 1)) {
      const TovelVector& row = batch[0]->getVector(0);
      for (uint32_t i = 0; i < row.len; i++) {
        out << (i ? " " : "") << row.active_neurons[i];
      }
      out << "\n";
    }
  }

  PatchArray all = viewOf(values, n, n_patches, patch_dim);
  // Each epoch is its own training call on the same model, so the time and the last loss in the
  // returned history belong to that epoch alone.
  for (int epoch = 0; epoch < epochs; epoch++) {
    start = std::chrono::steady_clock::now();
    auto history = model->trainOnPatches(all, metadata, learning_rate,
                                         batch_size, {}, std::nullopt, nullptr);
    double took = secondsSince(start);
    std::printf("velmora: epoch %d: %.2f s, %.1f samples/s, loss %.4f\n",
                epoch + 1, took, n / took, history.at("train_loss").back());
  }

  // Starts above any real time, so the first run always replaces it. The fastest of three runs is
  // reported.
  double best = 1e30;
  for (int r = 0; r < 3; r++) {
    start = std::chrono::steady_clock::now();
    model->embeddingsForPatches(all, true);
    best = std::min(best, secondsSince(start));
  }
  std::printf("velmora: sparse-inference embeddings: %.3f s for %zu, %.1f "
              "samples/s\n",
              best, n, n / best);

  // Dense inference computes n x n_patches x 100,000 floats: a slice only.
  const size_t dense_n = std::min<size_t>(n, 8);
  // Covers the first `dense_n` subcubes of the same storage. At 8 subcubes the dense output is 8 x
  // 64 x 100,000 = 51.2 million floats, about 205 MB.
  PatchArray slice = viewOf(values, dense_n, n_patches, patch_dim);
  // Reset, or the sparse time could stand as the dense result.
  best = 1e30;
  for (int r = 0; r < 2; r++) {
    start = std::chrono::steady_clock::now();
    model->embeddingsForPatches(slice, false);
    best = std::min(best, secondsSince(start));
  }
  std::printf("velmora: dense-inference embeddings: %.3f s for %zu, %.1f "
              "samples/s\n",
              best, dense_n, dense_n / best);
  return 0;
}
