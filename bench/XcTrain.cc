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
//                 [--train-eval-samples 0] [--lr-end 0]
//                 [--lr-decay-samples 0] [--lr-decay-start 0]
//                 [--lr-decay linear] [--clusters FILE]
//                 [--sample-siblings 0] [--first-batch-size 0]
//                 [--first-samples 0] [--dense-updates none]
//                 [--frequency-report 0] [--random-sampling 0]
//                 [--output-bias 1] [--step-times 0]
//                 [--later-sparsity 0] [--later-from 0] [--later-retune 1]
//                 [--adam-beta1 0.9] [--adam-beta2 0.999] [--adam-eps 1e-7]
//                 [--hidden-eps 0] [--output-eps 0]
//                 [--later-eps 0] [--later-eps-from 0]
//                 [--later-eps-layers all]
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
// --lr-end E moves the learning rate from --lr to E over the
// --lr-decay-samples samples after the first --lr-decay-start (0: every
// sample left of every epoch), then keeps E;
// --lr-decay linear, cosine or exp (geometric) gives the shape. --clusters
// FILE (one cluster id per class, a line each) prints, at every evaluation,
// how many of a training sample's cluster siblings its sampled outputs held
// since the last one, to tell whether the hash tables find the classes a
// sample is most easily confused with. --sample-siblings 1 (with --clusters)
// adds every training sample's siblings to its labels with weight 0, so the
// output layer always computes them as negatives: a diagnostic that tells
// what finding them would be worth. --first-batch-size B --first-samples N
// trains the first N samples of the first epoch in batches of B (a large
// batch needs about as many steps as a small one to leave its start).
// --dense-updates output, hidden or all switches those layers to dense
// parameter updates (Adam moves every row on every step, not only the rows
// the batch touched). --frequency-report 1 adds to every evaluation P@1 by
// how often the label occurs in the training rows, the share of wrong
// answers that are more frequent classes than the label, and how often the
// row's sampled outputs (tables queried without the label) hold the wrong
// answer and the label. --random-sampling 1 samples the output layer's
// outputs at random (the library's random sampler) in place of hash tables.
// --output-bias 0 builds the output layer without biases.
// --later-sparsity S --later-from N moves the output layer to sparsity S
// once N samples are seen (--later-retune 1 autotunes new tables for it, 0
// keeps the tables and only samples more outputs from them).
// --adam-beta1, --adam-beta2 and --adam-eps set the model's Adam;
// --hidden-eps / --output-eps give one layer an Adam of its own epsilon (0:
// the model's). --later-eps E --later-eps-from N replaces the optimizer with
// one of epsilon E once N samples are seen (Model::changeOptimizer, so the
// moments start again from zero; --later-eps-layers output replaces only the
// output layer's).
// --step-times N prints the time of each of the first N training steps, to
// show what the first steps pay (allocation, first touch) that later ones
// do not.

#include "XcData.h"

#include <velmora/core/Adam.h>
#include <velmora/core/ComparativeLoss.h>
#include <velmora/core/Input.h>
#include <velmora/core/Model.h>
#include <velmora/core/ops/FullyConnected.h>
#include <velmora/core/sampling/DWTASamplingConfig.h>
#include <velmora/core/sampling/RandomSamplingConfig.h>
#include <velmora/utils/Random.h>

#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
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
  float lr_end = 0;
  size_t lr_decay_samples = 0;
  size_t lr_decay_start = 0;
  std::string lr_decay = "linear";
  std::string clusters;
  bool sample_siblings = false;
  uint32_t first_batch_size = 0;
  size_t first_samples = 0;
  bool frequency_report = false;
  std::string dense_updates = "none";
  bool random_sampling = false;
  bool output_bias = true;
  uint32_t step_times = 0;
  float later_sparsity = 0;
  size_t later_from = 0;
  bool later_retune = true;
  float adam_beta1 = 0.9f;
  float adam_beta2 = 0.999f;
  float adam_eps = 1e-7f;
  float hidden_eps = 0;
  float output_eps = 0;
  float later_eps = 0;
  size_t later_eps_from = 0;
  std::string later_eps_layers = "all";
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
    else if (key == "--lr-end")
      args.lr_end = std::stof(value);
    else if (key == "--lr-decay-samples")
      args.lr_decay_samples = std::stoul(value);
    else if (key == "--lr-decay-start")
      args.lr_decay_start = std::stoul(value);
    else if (key == "--lr-decay")
      args.lr_decay = value;
    else if (key == "--clusters")
      args.clusters = value;
    else if (key == "--first-batch-size")
      args.first_batch_size = std::stoul(value);
    else if (key == "--first-samples")
      args.first_samples = std::stoul(value);
    else if (key == "--dense-updates")
      args.dense_updates = value;
    else if (key == "--step-times")
      args.step_times = std::stoul(value);
    else if (key == "--later-sparsity")
      args.later_sparsity = std::stof(value);
    else if (key == "--later-from")
      args.later_from = std::stoul(value);
    else if (key == "--later-retune")
      args.later_retune = std::stoul(value) != 0;
    else if (key == "--adam-beta1")
      args.adam_beta1 = std::stof(value);
    else if (key == "--adam-beta2")
      args.adam_beta2 = std::stof(value);
    else if (key == "--adam-eps")
      args.adam_eps = std::stof(value);
    else if (key == "--hidden-eps")
      args.hidden_eps = std::stof(value);
    else if (key == "--output-eps")
      args.output_eps = std::stof(value);
    else if (key == "--later-eps")
      args.later_eps = std::stof(value);
    else if (key == "--later-eps-from")
      args.later_eps_from = std::stoul(value);
    else if (key == "--later-eps-layers")
      args.later_eps_layers = value;
    else if (key == "--output-bias")
      args.output_bias = std::stoul(value) != 0;
    else if (key == "--random-sampling")
      args.random_sampling = std::stoul(value) != 0;
    else if (key == "--frequency-report")
      args.frequency_report = std::stoul(value) != 0;
    else if (key == "--sample-siblings")
      args.sample_siblings = std::stoul(value) != 0;
    else
      throw std::invalid_argument("unknown argument " + key);
  }
  if (args.data.empty()) throw std::invalid_argument("--data is required");
  if (args.sample_siblings && args.clusters.empty())
    throw std::invalid_argument("--sample-siblings needs --clusters");
  if (args.dense_updates != "none" && args.dense_updates != "output" &&
      args.dense_updates != "hidden" && args.dense_updates != "all")
    throw std::invalid_argument(
        "--dense-updates is none, output, hidden or all");
  if (args.later_eps_layers != "all" && args.later_eps_layers != "output")
    throw std::invalid_argument("--later-eps-layers is all or output");
  if (args.lr_decay != "linear" && args.lr_decay != "cosine" &&
      args.lr_decay != "exp")
    throw std::invalid_argument("--lr-decay is linear, cosine or exp");
  return args;
}

// The learning rate after `seen` samples: --lr until --lr-decay-start, then
// to --lr-end over `span` samples (--lr-end 0: constant).
float learningRate(const Args& args, size_t seen, size_t span) {
  if (args.lr_end <= 0 || span == 0) return args.lr;
  if (seen <= args.lr_decay_start) return args.lr;
  double t =
      std::min(1.0, static_cast<double>(seen - args.lr_decay_start) / span);
  double a = args.lr, b = args.lr_end;
  if (args.lr_decay == "cosine")
    return static_cast<float>(b + (a - b) * 0.5 * (1 + std::cos(M_PI * t)));
  if (args.lr_decay == "exp") return static_cast<float>(a * std::pow(b / a, t));
  return static_cast<float>(a + (b - a) * t);
}

// Cluster id of every class, one a line.
std::vector<uint32_t> readClusters(const std::string& path, uint32_t classes) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot open " + path);
  std::vector<uint32_t> cluster;
  cluster.reserve(classes);
  for (uint32_t c; in >> c;) cluster.push_back(c);
  if (cluster.size() != classes)
    throw std::runtime_error(path + " has no line for every class");
  return cluster;
}

// The label batches of `train` with every sample's cluster siblings added at
// weight 0 after its own label.
void addSiblings(LabeledDataset& train, const std::vector<uint32_t>& cluster_of,
                 uint32_t classes) {
  std::vector<std::vector<uint32_t>> members;
  for (uint32_t id = 0; id < cluster_of.size(); id++) {
    if (cluster_of[id] >= members.size()) members.resize(cluster_of[id] + 1);
    members[cluster_of[id]].push_back(id);
  }
  for (auto& batch : train.second) {
    const Tensor& y = *batch[0];
    std::vector<TovelVector> labels;
    for (uint32_t i = 0; i < y.batchSize(); i++) {
      const TovelVector& own = y.getVector(i);
      std::vector<uint32_t> ids(own.active_neurons,
                                own.active_neurons + own.len);
      std::vector<float> values(own.activations, own.activations + own.len);
      for (uint32_t id : members[cluster_of[ids[0]]]) {
        if (std::find(ids.begin(), ids.end(), id) == ids.end()) {
          ids.push_back(id);
          values.push_back(0.0f);
        }
      }
      labels.push_back(TovelVector::makeSparseVector(ids, values));
    }
    batch[0] = Tensor::fromBatch(TovelBatch(std::move(labels)), classes);
  }
}

// P@1 of the evaluation rows whose label was seen this many times in the
// training split, and how often a wrong answer is a class seen more often
// than the label: classes whose scores the sampled softmax leaves too high
// show as the side wrong answers are drawn to.
struct FrequencyStats {
  static constexpr uint32_t kBuckets = 5;  // seen 0, 1-2, 3-9, 10-99, 100+
  static uint32_t bucket(uint32_t seen) {
    return seen == 0 ? 0 : seen < 3 ? 1 : seen < 10 ? 2 : seen < 100 ? 3 : 4;
  }
  const std::vector<uint32_t>* train_counts = nullptr;
  size_t rows[kBuckets] = {};
  size_t correct[kBuckets] = {};
  size_t wrong = 0, wrong_to_more_frequent = 0;
  // Of the rows answered wrongly, how often the sampled outputs of the row
  // (tables queried without its label) hold the wrong answer / the label.
  size_t wrong_best_sampled = 0, wrong_label_sampled = 0;

  void add(uint32_t label, uint32_t best, bool hit) {
    const auto& counts = *train_counts;
    uint32_t b = bucket(counts[label]);
    rows[b]++;
    if (hit) {
      correct[b]++;
      return;
    }
    wrong++;
    if (counts[best] > counts[label]) wrong_to_more_frequent++;
  }

  void print() const {
    std::printf(" | P@1 by label seen 0/1-2/3-9/10-99/100+:");
    for (uint32_t b = 0; b < kBuckets; b++) {
      if (rows[b])
        std::printf(" %.3f(%zu)", static_cast<double>(correct[b]) / rows[b],
                    rows[b]);
      else
        std::printf(" -");
    }
    auto share = [&](size_t n) {
      return wrong ? static_cast<double>(n) / wrong : 0.0;
    };
    std::printf(
        " | wrong to more frequent %.3f | wrong answer sampled %.3f | label "
        "sampled %.3f",
        share(wrong_to_more_frequent), share(wrong_best_sampled),
        share(wrong_label_sampled));
  }
};

// Share of samples whose highest output is one of their labels.
double precisionAt1(Model& model, const ComputationPtr& output,
                    const std::vector<xcbench::SvmRow>& rows, uint32_t dim,
                    uint32_t classes, FrequencyStats* stats = nullptr) {
  // Every output is computed: bounded batches keep wide layers in memory.
  const size_t batch =
      std::max<size_t>(1, std::min<size_t>(256, (64u << 20) / classes));
  size_t correct = 0;
  for (size_t begin = 0; begin < rows.size(); begin += batch) {
    size_t end = std::min(rows.size(), begin + batch);
    auto [x, y] = xcbench::toBatch(rows, begin, end, dim, classes);
    model.forward({x}, /* use_sparsity= */ false);
    const auto& out = output->tensor();
    std::vector<uint32_t> bests(end - begin);
    for (size_t i = begin; i < end; i++) {
      const TovelVector& p = out->getVector(i - begin);
      uint32_t best = 0;
      for (uint32_t k = 1; k < p.len; k++) {
        if (p.activations[k] > p.activations[best]) best = k;
      }
      bests[i - begin] = best;
      bool hit = false;
      for (uint32_t label : rows[i].labels) {
        if (label == best) {
          hit = true;
          break;
        }
      }
      correct += hit;
      if (stats && !rows[i].labels.empty())
        stats->add(rows[i].labels[0], best, hit);
    }
    if (!stats) continue;
    model.forward({x}, /* use_sparsity= */ true);
    const auto& sampled = output->tensor();
    for (size_t i = begin; i < end; i++) {
      if (rows[i].labels.empty()) continue;
      uint32_t best = bests[i - begin], label = rows[i].labels[0];
      if (best == label) continue;
      const TovelVector& p = sampled->getVector(i - begin);
      for (uint32_t k = 0; k < p.len; k++) {
        stats->wrong_best_sampled += p.active_neurons[k] == best;
        stats->wrong_label_sampled += p.active_neurons[k] == label;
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
  if (args.random_sampling) return std::make_shared<RandomSamplingConfig>();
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
  if (args.first_batch_size && args.first_samples) {
    // The first rows in small batches, the rest as before.
    size_t split = std::min(args.first_samples, train_rows.size());
    std::vector<xcbench::SvmRow> head(train_rows.begin(),
                                      train_rows.begin() + split);
    std::vector<xcbench::SvmRow> tail(train_rows.begin() + split,
                                      train_rows.end());
    train = xcbench::toDataset(head, dim, classes, args.first_batch_size);
    auto rest = xcbench::toDataset(tail, dim, classes, args.batch_size);
    train.first.insert(train.first.end(), rest.first.begin(), rest.first.end());
    train.second.insert(train.second.end(), rest.second.begin(),
                        rest.second.end());
  }
  const uint32_t eval_every =
      args.eval_every
          ? args.eval_every
          : static_cast<uint32_t>(std::max<size_t>(1, train.first.size() / 20));

  auto input = Input::make(dim);
  auto hidden_op = FullyConnected::make(args.hidden, dim, 1.0f, "relu");
  auto hidden = hidden_op->apply({input});
  auto sampling = outputSampling(args, classes);
  auto output_op = FullyConnected::make(classes, args.hidden, args.sparsity,
                                        "softmax", sampling, args.output_bias,
                                        args.rebuild, args.reconstruct);
  auto output = output_op->apply({hidden});
  redrawWeights(*hidden_op, size_t{args.hidden} * dim, args.hidden_init_std,
                11);
  redrawWeights(*output_op, size_t{classes} * args.hidden, args.output_init_std,
                13);
  // Dense updates move every row of the layer on every step, so a row that
  // received one gradient keeps moving with its Adam momentum afterwards, as
  // in a dense model; sparse updates move it only on the steps that touch it.
  if (args.dense_updates == "output" || args.dense_updates == "all")
    output_op->disableSparseParameterUpdates();
  if (args.dense_updates == "hidden" || args.dense_updates == "all")
    hidden_op->disableSparseParameterUpdates();
  auto labels = Input::make(classes);
  // Every Adam here shares the betas; only epsilon differs.
  auto adamWithEps = [&](float eps) {
    return AdamFactory::make(args.adam_beta1, args.adam_beta2, eps);
  };
  auto model = Model::make({input}, {output},
                           {CategoricalCrossEntropy::make(output, labels)}, {},
                           adamWithEps(args.adam_eps));
  // One layer's own optimizer; the model's set-up keeps an existing one.
  auto ownEps = [&](FullyConnected& op, float eps) {
    if (eps > 0)
      op.initOptimizer(adamWithEps(eps), /* replace_existing= */ true);
  };
  ownEps(*hidden_op, args.hidden_eps);
  ownEps(*output_op, args.output_eps);

  std::printf(
      "velmora setup | %zu train / %zu %s samples | dim %u | %u classes | "
      "hidden %u | sparsity %g | batch %u | lr %g | rebuild %u | "
      "reconstruct %u | init std hidden %g output %g | adam eps %g | "
      "%d threads\n",
      train_rows.size(), eval_rows.size(), args.split.c_str(), dim, classes,
      args.hidden, args.sparsity, args.batch_size, args.lr, args.rebuild,
      args.reconstruct, args.hidden_init_std, args.output_init_std,
      args.adam_eps, args.threads);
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
  const size_t total = train_rows.size() * size_t{args.epochs};
  const size_t decay_span = args.lr_decay_samples ? args.lr_decay_samples
                            : total > args.lr_decay_start
                                ? total - args.lr_decay_start
                                : 0;
  std::vector<uint32_t> cluster_of;
  std::vector<uint32_t> cluster_size;
  if (!args.clusters.empty()) {
    cluster_of = readClusters(args.clusters, classes);
    for (uint32_t c : cluster_of) {
      if (c >= cluster_size.size()) cluster_size.resize(c + 1, 0);
      cluster_size[c]++;
    }
  }
  // Siblings found and siblings there were, and outputs sampled, since the
  // last evaluation.
  size_t siblings_found = 0, siblings_total = 0, outputs_sampled = 0,
         sampled_rows = 0;
  auto countSiblings = [&](const Tensor& out, const Tensor& y) {
    for (uint32_t i = 0; i < out.batchSize(); i++) {
      const TovelVector& active = out.getVector(i);
      const TovelVector& label = y.getVector(i);
      if (label.len == 0) continue;
      uint32_t own = label.active_neurons[0];
      uint32_t c = cluster_of[own];
      siblings_total += cluster_size[c] - 1;
      outputs_sampled += active.len;
      sampled_rows++;
      for (uint32_t k = 0; k < active.len; k++) {
        uint32_t id = active.active_neurons[k];
        if (id != own && cluster_of[id] == c) siblings_found++;
      }
    }
  };
  if (args.sample_siblings) addSiblings(train, cluster_of, classes);
  FrequencyStats freq;
  std::vector<uint32_t> train_counts;
  if (args.frequency_report) {
    train_counts.assign(classes, 0);
    for (const auto& row : train_rows)
      if (!row.labels.empty()) train_counts[row.labels[0]]++;
    freq.train_counts = &train_counts;
  }
  auto evaluate = [&] {
    FrequencyStats stats = freq;
    double p1 = precisionAt1(*model, output, eval_rows, dim, classes,
                             args.frequency_report ? &stats : nullptr);
    std::printf(
        "velmora curve | samples %zu | train time %.2fs | P@1 %.4f | "
        "rebuild %.2fs",
        samples, train_time, p1, output_op->indexRebuildSeconds());
    if (!train_eval_rows.empty()) {
      std::printf(" | train P@1 %.4f",
                  precisionAt1(*model, output, train_eval_rows, dim, classes));
    }
    std::printf(" | lr %.6g", learningRate(args, samples, decay_span));
    if (args.frequency_report) stats.print();
    if (sampled_rows) {
      std::printf(" | siblings sampled %.3f of %.2f | outputs %.1f",
                  static_cast<double>(siblings_found) / sampled_rows,
                  static_cast<double>(siblings_total) / sampled_rows,
                  static_cast<double>(outputs_sampled) / sampled_rows);
      siblings_found = siblings_total = outputs_sampled = sampled_rows = 0;
    }
    std::printf("\n");
    std::fflush(stdout);
  };
  bool out_of_time = false;
  bool later = false;
  bool later_optimizer = false;
  for (uint32_t epoch = 1; epoch <= args.epochs && !out_of_time; epoch++) {
    if (args.shuffle && epoch > 1) {
      // Outside the training clock, like the first epoch's batching.
      std::shuffle(train_rows.begin(), train_rows.end(), std::mt19937(epoch));
      train = xcbench::toDataset(train_rows, dim, classes, args.batch_size);
      if (args.sample_siblings) addSiblings(train, cluster_of, classes);
    }
    const size_t num_batches = train.first.size();
    for (size_t b = 0; b < num_batches; b++) {
      auto start = std::chrono::steady_clock::now();
      if (args.later_sparsity > 0 && !later && samples >= args.later_from) {
        // On the clock: retuning builds new tables.
        output_op->setSparsity(args.later_sparsity, args.later_retune, false);
        // New tables start empty; fill them now, not at the next rebuild.
        if (args.later_retune) output_op->reconstructHashFunctions();
        later = true;
        std::printf("velmora sparsity | samples %zu | %g%s\n", samples,
                    args.later_sparsity,
                    args.later_retune ? " | tables retuned" : "");
      }
      if (args.later_eps > 0 && !later_optimizer &&
          samples >= args.later_eps_from) {
        // A new optimizer starts with fresh moments, as change_optimizer does.
        auto later_adam = adamWithEps(args.later_eps);
        if (args.later_eps_layers == "output")
          output_op->initOptimizer(later_adam, /* replace_existing= */ true);
        else
          model->changeOptimizer(later_adam);
        later_optimizer = true;
        std::printf("velmora optimizer | samples %zu | Adam eps %g\n", samples,
                    args.later_eps);
      }
      const float lr = learningRate(args, samples, decay_span);
      model->trainOnBatch(train.first[b], train.second[b]);
      model->updateParameters(lr);
      const double step_time = std::chrono::duration<double>(
                                   std::chrono::steady_clock::now() - start)
                                   .count();
      train_time += step_time;
      if (steps < args.step_times)
        std::printf("velmora step | %llu | %.4fs\n",
                    static_cast<unsigned long long>(steps + 1), step_time);
      if (!cluster_of.empty())
        countSiblings(*output->tensor(), *train.second[b][0]);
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
