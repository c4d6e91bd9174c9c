// The classifier head (embedding, then a sigmoid layer scored over every
// bucket as one product) against the engine's dense forward pass of the same
// network, side by side on the same batch. Writes the hidden rows, weights,
// biases and the head's scores as raw float32 files, so that
// classifier_head_vs_numpy.py times numpy on exactly the same product and
// checks the scores.
//
// bench_ClassifierHeadBench DATA_DIR [rows=2048] [embedding=512]
//   [buckets=20000] [threads=4] [repeats=5]

#include <velmora/automl/ClassifierHead.h>
#include <velmora/core/ComparativeLoss.h>
#include <velmora/core/Input.h>
#include <velmora/core/Model.h>
#include <velmora/core/ops/DenseGemm.h>
#include <velmora/utils/Random.h>

#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace velmora;

namespace {

constexpr uint32_t kInputDim = 100000;
constexpr uint32_t kTokensPerRow = 24;

template <class Call>
double bestSeconds(int repeats, Call&& call) {
  double best = 1e30;
  for (int r = 0; r < repeats; r++) {
    auto start = std::chrono::steady_clock::now();
    call();
    best = std::min(best, std::chrono::duration<double>(
                              std::chrono::steady_clock::now() - start)
                              .count());
  }
  return best;
}

void writeRaw(const std::string& path, const float* data, size_t count) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data),
            static_cast<std::streamsize>(count * sizeof(float)));
  if (!out) throw std::runtime_error("cannot write " + path);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: %s DATA_DIR [rows] [embedding] [buckets] [threads] "
                 "[repeats]\n",
                 argv[0]);
    return 2;
  }
  std::string dir = argv[1];
  uint32_t rows = argc > 2 ? std::stoul(argv[2]) : 2048;
  uint32_t hidden = argc > 3 ? std::stoul(argv[3]) : 512;
  uint32_t buckets = argc > 4 ? std::stoul(argv[4]) : 20000;
  int threads = argc > 5 ? std::stoi(argv[5]) : 4;
  int repeats = argc > 6 ? std::stoi(argv[6]) : 5;
  std::filesystem::create_directories(dir);
  setSeed(1);

  // The first-generation MACH network: input, embedding, sigmoid buckets.
  auto input = tovel::Input::make(kInputDim);
  auto embedding = tovel::Embedding::make(hidden, kInputDim, "relu", true);
  auto output = tovel::FullyConnected::make(buckets, hidden, 1.0f, "sigmoid");
  auto scores = output->apply(embedding->apply(input));
  auto model = tovel::Model::make(
      {input}, {scores},
      {tovel::BinaryCrossEntropy::make(scores, tovel::Input::make(buckets))});

  Mt19937 gen(7);
  std::vector<TovelVector> vectors;
  for (uint32_t r = 0; r < rows; r++) {
    std::vector<uint32_t> ids;
    std::vector<float> values;
    for (uint32_t t = 0; t < kTokensPerRow; t++) {
      ids.push_back(uniformBelow(gen, kInputDim));
      values.push_back(1.0f);
    }
    vectors.push_back(TovelVector::makeSparseVector(ids, values));
  }
  auto batch =
      tovel::Tensor::fromBatch(TovelBatch(std::move(vectors)), kInputDim);
  automl::ClassifierHead head(embedding, output);

  std::printf("rows %u, embedding %u, buckets %u, products on %s\n", rows,
              hidden, buckets, tovel::gemm::kernelName());
  tovel::TensorPtr fast;
  tovel::TensorPtr dense;
  for (int t : {threads, 1}) {
    omp_set_num_threads(t);
    // A caller that keeps no old result lets the head reuse its memory.
    double head_s = bestSeconds(repeats, [&] {
      fast.reset();
      fast = head.predict(batch);
    });
    double dense_s = bestSeconds(repeats, [&] {
      dense = model->forward({batch}, /* use_sparsity= */ false).at(0);
    });
    std::printf(
        "threads %d: head %.4f s, engine dense forward %.4f s, dense / "
        "head %.2f\n",
        t, head_s, dense_s, dense_s / head_s);
    // The raw figure numpy is compared with: one thread.
    if (t == 1) {
      std::ofstream(dir + "/head_seconds.txt") << head_s << "\n";
    }
  }

  double max_diff = 0.0;
  for (uint32_t r = 0; r < rows; r++) {
    const auto& a = fast->getVector(r);
    const auto& b = dense->getVector(r);
    for (uint32_t j = 0; j < buckets; j++) {
      max_diff = std::max(
          max_diff, static_cast<double>(std::fabs(a.activations[j] -
                                                  b.activations[j])));
    }
  }
  std::printf("head vs engine dense forward: max |difference| %.2e\n",
              max_diff);

  std::vector<float> hidden_rows(static_cast<size_t>(rows) * hidden);
  for (uint32_t r = 0; r < rows; r++) {
    embedding->forwardSample(batch->getVector(r),
                             hidden_rows.data() + static_cast<size_t>(r) * hidden);
  }
  writeRaw(dir + "/hidden.f32", hidden_rows.data(), hidden_rows.size());
  writeRaw(dir + "/weights.f32", output->weightsPtr(),
           static_cast<size_t>(buckets) * hidden);
  writeRaw(dir + "/biases.f32", output->biasesPtr(), buckets);
  writeRaw(dir + "/head.f32", fast->getVector(0).activations,
           static_cast<size_t>(rows) * buckets);
  std::ofstream(dir + "/shape.txt")
      << rows << " " << hidden << " " << buckets << "\n";
  return 0;
}
