// Dumps what bench/equivalence.py compares with PyTorch: the initial
// parameters of sparse input -> hidden ReLU -> softmax at sparsity 1.0, then
// for each of the first steps (batches in file order, Adam) the batch's mean
// cross-entropy before the update and every parameter after it.
//
//   bench_XcEquivalence --data DIR --out DIR [--steps 20] [--batch-size 64]
//                       [--hidden 64] [--lr 0.001] [--threads 4]
//
// Files in --out: <name>_<step>.f32 (raw little-endian float32; step 0 is the
// start) for w1 (hidden x dim), b1, w2 (classes x hidden), b2, and losses.txt.

#include "XcData.h"

#include <velmora/core/Adam.h>
#include <velmora/core/ComparativeLoss.h>
#include <velmora/core/Input.h>
#include <velmora/core/Model.h>
#include <velmora/core/ops/FullyConnected.h>
#include <velmora/utils/Random.h>

#include <omp.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

using namespace velmora::tovel;

namespace {

void dump(const std::string& path, const std::vector<float>& values) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(values.data()),
            static_cast<std::streamsize>(values.size() * sizeof(float)));
  if (!out) throw std::runtime_error("cannot write " + path);
}

}  // namespace

int main(int argc, char** argv) {
  std::string data, out;
  uint32_t steps = 20, batch_size = 64, hidden = 64, threads = 4;
  float lr = 0.001f;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string key = argv[i], value = argv[i + 1];
    if (key == "--data")
      data = value;
    else if (key == "--out")
      out = value;
    else if (key == "--steps")
      steps = std::stoul(value);
    else if (key == "--batch-size")
      batch_size = std::stoul(value);
    else if (key == "--hidden")
      hidden = std::stoul(value);
    else if (key == "--lr")
      lr = std::stof(value);
    else if (key == "--threads")
      threads = std::stoul(value);
    else
      throw std::invalid_argument("unknown argument " + key);
  }
  omp_set_num_threads(static_cast<int>(threads));
  velmora::setSeed(7);
  auto [dim, classes] = xcbench::readMeta(data);
  auto rows = xcbench::readSvmRows(data + "/train.svm",
                                   static_cast<size_t>(steps) * batch_size);

  auto input = Input::make(dim);
  auto fc1 = FullyConnected::make(hidden, dim, 1.0f, "relu");
  auto fc2 = FullyConnected::make(classes, hidden, 1.0f, "softmax");
  auto output = fc2->apply({fc1->apply({input})});
  auto labels = Input::make(classes);
  auto model = Model::make({input}, {output},
                           {CategoricalCrossEntropy::make(output, labels)}, {},
                           AdamFactory::make());

  auto dumpAll = [&](uint32_t step) {
    std::string suffix = "_" + std::to_string(step) + ".f32";
    dump(out + "/w1" + suffix, fc1->kernel()->weights());
    dump(out + "/b1" + suffix, fc1->kernel()->biases());
    dump(out + "/w2" + suffix, fc2->kernel()->weights());
    dump(out + "/b2" + suffix, fc2->kernel()->biases());
  };
  dumpAll(0);
  std::ofstream losses(out + "/losses.txt");
  losses.precision(9);
  for (uint32_t step = 1; step <= steps; step++) {
    size_t begin = static_cast<size_t>(step - 1) * batch_size;
    if (begin >= rows.size()) break;
    size_t end = std::min(rows.size(), begin + batch_size);
    auto [x, y] = xcbench::toBatch(rows, begin, end, dim, classes);
    model->trainOnBatch({x}, {y});
    // The output tensor still holds this batch's forward pass.
    const auto& probs = output->tensor();
    double loss = 0;
    for (size_t i = begin; i < end; i++) {
      const velmora::TovelVector& p = probs->getVector(i - begin);
      for (uint32_t label : rows[i].labels) {
        loss -= std::log(static_cast<double>(p.activations[label])) /
                rows[i].labels.size();
      }
    }
    losses << loss / static_cast<double>(end - begin) << "\n";
    model->updateParameters(lr);
    dumpAll(step);
  }
  std::printf("velmora: %u steps of batch %u written to %s\n", steps,
              batch_size, out.c_str());
  return 0;
}
