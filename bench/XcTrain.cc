// Trains sparse input -> hidden ReLU -> wide softmax with a DWTA-sampled
// sparse output layer on an SVM-format extreme-classification data set, and
// prints per epoch: samples per second, P@1 on the test split, the time spent
// rebuilding hash tables and the peak memory. The dense PyTorch baseline in
// torch_baseline.py prints the same figures.
//
//   bench_XcTrain --data DIR [--epochs 3] [--batch-size 2048] [--threads 8]
//                 [--hidden 256] [--sparsity 0.005] [--lr 0.001]

#include "XcData.h"

#include <velmora/core/Model.h>
#include <velmora/core/Random.h>
#include <velmora/core/ops/FullyConnected.h>
#include <velmora/core/ops/Input.h>
#include <velmora/core/train/Adam.h>
#include <velmora/core/train/ComparativeLoss.h>
#include <velmora/core/train/Trainer.h>

#include <omp.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

using namespace velmora;
using namespace velmora::tovel;

namespace {

struct Args {
  std::string data;
  uint32_t epochs = 3;
  uint32_t batch_size = 2048;
  int threads = 8;
  uint32_t hidden = 256;
  float sparsity = 0.005f;
  float lr = 0.001f;
};

Args parseArgs(int argc, char** argv) {
  Args args;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string key = argv[i];
    std::string value = argv[i + 1];
    if (key == "--data") args.data = value;
    else if (key == "--epochs") args.epochs = std::stoul(value);
    else if (key == "--batch-size") args.batch_size = std::stoul(value);
    else if (key == "--threads") args.threads = std::stoi(value);
    else if (key == "--hidden") args.hidden = std::stoul(value);
    else if (key == "--sparsity") args.sparsity = std::stof(value);
    else if (key == "--lr") args.lr = std::stof(value);
    else throw std::invalid_argument("unknown argument " + key);
  }
  if (args.data.empty()) throw std::invalid_argument("--data is required");
  return args;
}

}  // namespace

int main(int argc, char** argv) {
  Args args = parseArgs(argc, argv);
  omp_set_num_threads(args.threads);
  setSeed(7);
  auto [dim, classes] = xcbench::readMeta(args.data);

  auto train_rows = xcbench::readSvmRows(args.data + "/train.svm");
  auto test_rows = xcbench::readSvmRows(args.data + "/test.svm");
  size_t num_train = train_rows.size(), num_test = test_rows.size();
  auto train = xcbench::toDataset(train_rows, dim, classes, args.batch_size);
  auto test = xcbench::toDataset(test_rows, dim, classes, args.batch_size);

  auto input = Input::make(dim);
  auto hidden = FullyConnected::make(args.hidden, dim, 1.0f, "relu")->apply({input});
  auto output_op = FullyConnected::make(classes, args.hidden, args.sparsity, "softmax");
  auto output = output_op->apply({hidden});
  auto labels = Input::make(classes);
  auto model = Model::make({input}, {output},
                           {CategoricalCrossEntropy::make(output, labels)}, {},
                           AdamFactory::make());

  std::printf("velmora: %zu train / %zu test samples, dim %u, %u classes, "
              "hidden %u, output sparsity %g, batch %u, %d threads\n",
              num_train, num_test, dim, classes, args.hidden, args.sparsity,
              args.batch_size, args.threads);
  std::fflush(stdout);

  Trainer trainer(model);
  double train_time = 0;
  for (uint32_t epoch = 1; epoch <= args.epochs; epoch++) {
    double rebuild_before = output_op->indexRebuildSeconds();
    auto start = std::chrono::steady_clock::now();
    trainer.train(train, 1, {}, std::nullopt, {}, std::nullopt, false, args.lr,
                  {}, /* autotune_rehash_rebuild= */ false, /* verbose= */ false);
    double took = std::chrono::duration<double>(
                      std::chrono::steady_clock::now() - start).count();
    train_time += took;
    auto history = trainer.validateWithMetricNames(test, {"precision@1"},
                                                   /* use_sparsity= */ false,
                                                   /* verbose= */ false);
    std::printf("velmora epoch %u | %.0f samples/s | P@1 %.4f | train time %.1fs | "
                "rebuild %.1fs | peak %.0f MB\n",
                epoch, num_train / took, history.at("val_precision@1").back(),
                train_time, output_op->indexRebuildSeconds() - rebuild_before,
                xcbench::peakMb());
    std::fflush(stdout);
  }
  return 0;
}
