// Trains sparse input -> hidden ReLU -> wide softmax with a DWTA-sampled
// sparse output layer on an SVM-format extreme-classification data set.
// Every few batches it measures P@1 on a fixed sample of the test (or
// validation) split with every output computed, outside the training clock,
// and prints one curve line; at the end it prints throughput, the time spent
// rebuilding hash tables and the peak memory. torch_baseline.py prints the
// same lines for the dense PyTorch network.
//
//   bench_XcTrain --data DIR [--epochs 1] [--batch-size 2048] [--threads 8]
//                 [--hidden 256] [--sparsity 0.005] [--lr 0.001]
//                 [--rebuild 4] [--reconstruct 100] [--eval-every 0]
//                 [--eval-samples 2000] [--split test] [--max-seconds 0]
//                 [--train-samples 0] [--hidden-init-std 0]
//                 [--output-init-std 0] [--tables 0] [--hashes-per-table 0]
//                 [--range-pow 0] [--reservoir 0] [--shuffle 1]
//                 [--train-eval-samples 0]
//
// --eval-every 0 evaluates about 20 times per epoch; --max-seconds stops once
// the training time passes it; --train-samples 0 uses the whole train split.
// --hidden-init-std S draws the hidden layer's weights from N(0, S) before
// training (0 keeps the layer's own initialisation); PyTorch's EmbeddingBag
// starts from N(0, 1). --output-init-std does the same for the output layer.
// --tables, --hashes-per-table, --range-pow and --reservoir set the output
// layer's DWTA hash tables (0 keeps the layer's autotuned value for the
// sparsity). Every epoch after the first trains on a new order of the
// training rows, as PyTorch's loader does (--shuffle 0 repeats the first).
// --train-eval-samples N also prints P@1 on the first N training rows at
// every evaluation ("train P@1"), to tell overfitting from a loss of recall.

#include "XcData.h"

#include <velmora/core/Adam.h>
#include <velmora/core/ComparativeLoss.h>
#include <velmora/core/Input.h>
#include <velmora/core/Model.h>
#include <velmora/core/ops/FullyConnected.h>
#include <velmora/core/sampling/DWTASamplingConfig.h>
#include <velmora/utils/Random.h>

#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

using namespace velmora;
using namespace velmora::tovel;

namespace {

struct Args {
  std::string data;
  uint32_t epochs = 1;
  uint32_t batch_size = 2048;
  int threads = 8;
  uint32_t hidden = 256;
  float sparsity = 0.005f;
  float lr = 0.001f;
  uint32_t rebuild = 4;
  uint32_t reconstruct = 100;
  uint32_t eval_every = 0;
  size_t eval_samples = 2000;
  std::string split = "test";
  double max_seconds = 0;
  size_t train_samples = 0;
  float hidden_init_std = 0;
  float output_init_std = 0;
  uint32_t tables = 0;
  uint32_t hashes_per_table = 0;
  uint32_t range_pow = 0;
  uint32_t reservoir = 0;
  bool shuffle = true;
  size_t train_eval_samples = 0;
};

Args parseArgs(int argc, char** argv) {
  Args args;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string key = argv[i];
    std::string value = argv[i + 1];
    if (key == "--data")
      args.data = value;
    else if (key == "--epochs")
      args.epochs = std::stoul(value);
    else if (key == "--batch-size")
      args.batch_size = std::stoul(value);
    else if (key == "--threads")
      args.threads = std::stoi(value);
    else if (key == "--hidden")
      args.hidden = std::stoul(value);
    else if (key == "--sparsity")
      args.sparsity = std::stof(value);
    else if (key == "--lr")
      args.lr = std::stof(value);
    else if (key == "--rebuild")
      args.rebuild = std::stoul(value);
    else if (key == "--reconstruct")
      args.reconstruct = std::stoul(value);
    else if (key == "--eval-every")
      args.eval_every = std::stoul(value);
    else if (key == "--eval-samples")
      args.eval_samples = std::stoul(value);
    else if (key == "--split")
      args.split = value;
    else if (key == "--max-seconds")
      args.max_seconds = std::stod(value);
    else if (key == "--train-samples")
      args.train_samples = std::stoul(value);
    else if (key == "--hidden-init-std")
      args.hidden_init_std = std::stof(value);
    else if (key == "--output-init-std")
      args.output_init_std = std::stof(value);
    else if (key == "--tables")
      args.tables = std::stoul(value);
    else if (key == "--hashes-per-table")
      args.hashes_per_table = std::stoul(value);
    else if (key == "--range-pow")
      args.range_pow = std::stoul(value);
    else if (key == "--reservoir")
      args.reservoir = std::stoul(value);
    else if (key == "--shuffle")
      args.shuffle = std::stoul(value) != 0;
    else if (key == "--train-eval-samples")
      args.train_eval_samples = std::stoul(value);
    else
      throw std::invalid_argument("unknown argument " + key);
  }
  if (args.data.empty()) throw std::invalid_argument("--data is required");
  return args;
}

// Share of samples whose highest output is one of their labels.
double precisionAt1(Model& model, const ComputationPtr& output,
                    const std::vector<xcbench::SvmRow>& rows, uint32_t dim,
                    uint32_t classes) {
  // Every output is computed: bounded batches keep wide layers in memory.
  const size_t batch =
      std::max<size_t>(1, std::min<size_t>(256, (64u << 20) / classes));
  size_t correct = 0;
  for (size_t begin = 0; begin < rows.size(); begin += batch) {
    size_t end = std::min(rows.size(), begin + batch);
    auto [x, y] = xcbench::toBatch(rows, begin, end, dim, classes);
    model.forward({x}, /* use_sparsity= */ false);
    const auto& out = output->tensor();
    for (size_t i = begin; i < end; i++) {
      const TovelVector& p = out->getVector(i - begin);
      uint32_t best = 0;
      for (uint32_t k = 1; k < p.len; k++) {
        if (p.activations[k] > p.activations[best]) best = k;
      }
      for (uint32_t label : rows[i].labels) {
        if (label == best) {
          correct++;
          break;
        }
      }
    }
  }
  return rows.empty() ? 0.0 : static_cast<double>(correct) / rows.size();
}

// Weights from N(0, std) in place of the layer's own start (std 0: kept).
void redrawWeights(FullyConnected& op, size_t count, float std, uint32_t seed) {
  if (std <= 0) return;
  Mt19937 gen(seed);
  NormalSampler normal(0.0f, std);
  std::vector<float> weights(count);
  for (float& w : weights) w = normal(gen);
  op.setWeights(weights.data());
}

// The autotuned DWTA tables for the sparsity with the given fields replaced
// (null: the layer's own choice).
SamplingConfigPtr outputSampling(const Args& args, uint32_t classes) {
  if (!args.tables && !args.hashes_per_table && !args.range_pow &&
      !args.reservoir)
    return nullptr;
  auto tuned = DWTASamplingConfig::autotune(classes, args.sparsity, false);
  if (!tuned) return nullptr;
  auto pick = [](uint32_t given, uint32_t own) { return given ? given : own; };
  return std::make_shared<DWTASamplingConfig>(
      pick(args.tables, tuned->numTables()),
      pick(args.hashes_per_table, tuned->hashesPerTable()),
      pick(args.range_pow, tuned->rangePow()), tuned->binsize(),
      pick(args.reservoir, tuned->reservoirSize()), tuned->permutations());
}

}  // namespace

int main(int argc, char** argv) {
  Args args = parseArgs(argc, argv);
  omp_set_num_threads(args.threads);
  setSeed(7);
  auto [dim, classes] = xcbench::readMeta(args.data);

  auto train_rows =
      xcbench::readSvmRows(args.data + "/train.svm", args.train_samples);
  auto eval_rows = xcbench::readSvmRows(args.data + "/" + args.split + ".svm",
                                        args.eval_samples);
  auto train = xcbench::toDataset(train_rows, dim, classes, args.batch_size);
  const size_t num_batches = train.first.size();
  const uint32_t eval_every =
      args.eval_every
          ? args.eval_every
          : static_cast<uint32_t>(std::max<size_t>(1, num_batches / 20));

  auto input = Input::make(dim);
  auto hidden_op = FullyConnected::make(args.hidden, dim, 1.0f, "relu");
  auto hidden = hidden_op->apply({input});
  auto sampling = outputSampling(args, classes);
  auto output_op =
      FullyConnected::make(classes, args.hidden, args.sparsity, "softmax",
                           sampling, true, args.rebuild, args.reconstruct);
  auto output = output_op->apply({hidden});
  redrawWeights(*hidden_op, size_t{args.hidden} * dim, args.hidden_init_std,
                11);
  redrawWeights(*output_op, size_t{classes} * args.hidden, args.output_init_std,
                13);
  auto labels = Input::make(classes);
  auto model = Model::make({input}, {output},
                           {CategoricalCrossEntropy::make(output, labels)}, {},
                           AdamFactory::make());

  std::printf(
      "velmora setup | %zu train / %zu %s samples | dim %u | %u classes | "
      "hidden %u | sparsity %g | batch %u | lr %g | rebuild %u | "
      "reconstruct %u | init std hidden %g output %g | %d threads\n",
      train_rows.size(), eval_rows.size(), args.split.c_str(), dim, classes,
      args.hidden, args.sparsity, args.batch_size, args.lr, args.rebuild,
      args.reconstruct, args.hidden_init_std, args.output_init_std,
      args.threads);
  if (auto tables = std::dynamic_pointer_cast<DWTASamplingConfig>(
          sampling
              ? sampling
              : DWTASamplingConfig::autotune(classes, args.sparsity, false))) {
    std::printf(
        "velmora tables | %u tables | %u hashes per table | range pow %u | "
        "reservoir %u\n",
        tables->numTables(), tables->hashesPerTable(), tables->rangePow(),
        tables->reservoirSize());
  }
  std::fflush(stdout);
  std::vector<xcbench::SvmRow> train_eval_rows(
      train_rows.begin(), train_rows.begin() + std::min(args.train_eval_samples,
                                                        train_rows.size()));

  double train_time = 0;
  size_t samples = 0;
  uint64_t steps = 0;
  auto evaluate = [&] {
    double p1 = precisionAt1(*model, output, eval_rows, dim, classes);
    std::printf(
        "velmora curve | samples %zu | train time %.2fs | P@1 %.4f | "
        "rebuild %.2fs",
        samples, train_time, p1, output_op->indexRebuildSeconds());
    if (!train_eval_rows.empty()) {
      std::printf(" | train P@1 %.4f",
                  precisionAt1(*model, output, train_eval_rows, dim, classes));
    }
    std::printf("\n");
    std::fflush(stdout);
  };
  bool out_of_time = false;
  for (uint32_t epoch = 1; epoch <= args.epochs && !out_of_time; epoch++) {
    if (args.shuffle && epoch > 1) {
      // Outside the training clock, like the first epoch's batching.
      std::shuffle(train_rows.begin(), train_rows.end(), std::mt19937(epoch));
      train = xcbench::toDataset(train_rows, dim, classes, args.batch_size);
    }
    for (size_t b = 0; b < num_batches; b++) {
      auto start = std::chrono::steady_clock::now();
      model->trainOnBatch(train.first[b], train.second[b]);
      model->updateParameters(args.lr);
      train_time += std::chrono::duration<double>(
                        std::chrono::steady_clock::now() - start)
                        .count();
      samples += train.first[b][0]->batchSize();
      steps++;
      bool last = epoch == args.epochs && b + 1 == num_batches;
      out_of_time = args.max_seconds > 0 && train_time >= args.max_seconds;
      if (steps % eval_every == 0 || last || out_of_time) evaluate();
      if (out_of_time) break;
    }
  }
  double rebuild = output_op->indexRebuildSeconds();
  std::printf(
      "velmora done | %.0f samples/s | train time %.2fs | rebuild %.2fs "
      "(%.1f%%) | peak %.0f MB\n",
      samples / train_time, train_time, rebuild,
      train_time > 0 ? 100.0 * rebuild / train_time : 0.0, xcbench::peakMb());
  return 0;
}
