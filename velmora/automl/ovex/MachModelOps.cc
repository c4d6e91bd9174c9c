/*
 * Ties a network whose last layer scores buckets to the MACH index that maps entities to those
 * buckets. The sampling functions find that layer through outputLayer and compare its dimension
 * with the index's bucket count before they change how it samples, since both sides must number
 * the buckets alike. updateSamplingStrategy switches between sampling from the index and sampling
 * through hash tables as the index fills up. The rest turns metric names into metric objects,
 * draws buckets for feedback samples and words the sizes of a feedback call.
 */
#include <velmora/automl/ovex/MachModelOps.h>

#include <velmora/automl/BalancingDraw.h>
#include <velmora/automl/ovex/BackendNetworks.h>
#include <velmora/core/sampling/DWTASamplingConfig.h>
#include <velmora/core/sampling/MachNeuronIndex.h>
#include <velmora/data/transformations/State.h>
#include <velmora/utils/NamedBadAlloc.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <stdexcept>

namespace velmora::automl::ovex::mach {

namespace {

// k of "<stem>@k": digits without a leading zero, at least 1, in 32 bits.
std::optional<uint32_t> metricK(const std::string& name,
                                const std::string& stem) {
  // The stem must start the name, so "hash_precision@5" does not match the stem "precision";
  // "precision@5" leaves the digits "5".
  std::string head = stem + "@";
  if (name.size() <= head.size() || name.compare(0, head.size(), head) != 0) {
    return std::nullopt;
  }
  std::string digits = name.substr(head.size());
  // The cap of ten digits, the length of 4294967295, keeps std::stoull below from overflowing 64
  // bits. The size check above guarantees that digits[0] exists.
  if (digits[0] == '0' || digits.size() > 10 ||
      !std::all_of(digits.begin(), digits.end(),
                   [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  uint64_t k = std::stoull(digits);
  // Ten digits can still exceed 32 bits: 4294967296 gets this far and is refused here, so
  // metrics() reports it as an invalid name.
  if (k > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  return static_cast<uint32_t>(k);
}

}  // namespace

std::shared_ptr<tovel::FullyConnected> outputLayer(
    const tovel::ModelPtr& model) {
  auto order = model->computationOrder();
  std::shared_ptr<tovel::FullyConnected> layer;
  // A model without ops and a last op of another type both leave the pointer null and end in the
  // same error.
  if (!order.empty()) {
    layer = std::dynamic_pointer_cast<tovel::FullyConnected>(
        order.back()->op());
  }
  if (!layer) {
    throw std::invalid_argument(
        "The MACH backend needs a model whose output is computed by a fully "
        "connected layer.");
  }
  return layer;
}

namespace {

void checkOutputMatchesRange(const tovel::FullyConnected& layer,
                             uint32_t range) {
  if (layer.dim() != range) {
    throw std::invalid_argument(
        "The model's output dimension " + std::to_string(layer.dim()) +
        " does not match the " + std::to_string(range) +
        " buckets of the MACH index.");
  }
}

}  // namespace

void checkOutputMatchesIndex(const tovel::FullyConnected& layer,
                             const dataset::mach::MachIndex& index) {
  checkOutputMatchesRange(layer, index.outputRange());
}

void checkOutputMatchesArchivedState(const tovel::FullyConnected& layer,
                                     const ar::Archive& state) {
  // A state for which no bucket count is returned passes unchecked.
  if (auto range = data::State::archivedMachRange(state)) {
    checkOutputMatchesRange(layer, *range);
  }
}

tovel::metrics::MetricMap metrics(const tovel::ModelPtr& model,
                                  const MachIndexPtr& index,
                                  uint32_t num_buckets_to_eval,
                                  const std::vector<std::string>& names,
                                  const std::string& prefix) {
  // With exactly two labels, front() and back() below are distinct: the bucket labels and the
  // document labels.
  if (model->outputs().size() != 1 || model->labels().size() != 2 ||
      model->losses().size() != 1) {
    throw std::invalid_argument(
        "Expected model to have single input, two labels, and one loss.");
  }
  const auto& output = model->outputs().front();
  const auto& bucket_labels = model->labels().front();
  const auto& doc_labels = model->labels().back();

  tovel::metrics::MetricMap map;
  for (const auto& name : names) {
    tovel::metrics::MetricPtr metric;
    if (auto k = metricK(name, "precision")) {
      metric = std::make_shared<tovel::metrics::MachPrecision>(
          index, num_buckets_to_eval, output, doc_labels, *k);
    } else if (auto k = metricK(name, "recall")) {
      metric = std::make_shared<tovel::metrics::MachRecall>(
          index, num_buckets_to_eval, output, doc_labels, *k);
    } else if (auto k = metricK(name, "hash_precision")) {
      metric = std::make_shared<tovel::metrics::PrecisionAtK>(
          output, bucket_labels, *k);
    } else if (auto k = metricK(name, "hash_recall")) {
      metric =
          std::make_shared<tovel::metrics::RecallAtK>(output, bucket_labels, *k);
    } else if (name == "loss") {
      metric =
          std::make_shared<tovel::metrics::LossMetric>(model->losses().front());
    } else {
      throw std::invalid_argument(
          "Invalid metric '" + name +
          "'. Please use precision@k, recall@k, or loss.");
    }
    // The key keeps the name as the caller wrote it, so a repeated name replaces its earlier
    // metric.
    map[prefix + name] = std::move(metric);
  }
  return map;
}

void updateSamplingStrategy(const tovel::ModelPtr& model,
                            const MachIndexPtr& index, float threshold) {
  auto layer = outputLayer(model);
  checkOutputMatchesIndex(*layer, *index);

  // A fill of exactly 0 does not take the first branch, so an empty index is not installed as the
  // source of active neurons here. With a threshold of 0.01, a fill of 0.004 samples from the
  // index at sparsity 0.004, while 0.02 goes on to the check below.
  float fill = index->sparsity();
  if (fill > 0.0f && fill <= threshold) {
    layer->setSparsity(fill, /* rebuild_hash_tables= */ false,
                       /* experimental_autotune= */ false);
    sampleFromIndex(model, index);
    return;
  }
  // Hash tables are set up just when the layer still samples from a MACH index. A layer that
  // already left it keeps its tables and sparsity, so repeated calls do not discard them.
  if (std::dynamic_pointer_cast<tovel::MachNeuronIndex>(
          layer->kernel()->neuronIndex())) {
    uint32_t buckets = index->outputRange();
    float sparsity = autotuneSparsity(buckets);
    auto config = tovel::DWTASamplingConfig::autotune(
        buckets, sparsity, /* experimental_autotune= */ false);
    layer->setSparsity(sparsity, /* rebuild_hash_tables= */ false,
                       /* experimental_autotune= */ false);
    // Without a config no new neuron index is installed, while the sparsity set above stands.
    if (config) {
      layer->kernel()->setNeuronIndex(
          config->getNeuronIndex(layer->dim(), layer->inputDim()));
    }
  }
}

bool savedSamplingFromIndex(const tovel::ModelPtr& model,
                            const ar::Archive& saved_model) {
  const auto& name = outputLayer(model)->name();
  for (const auto& op : saved_model.get("ops")->list()) {
    // Ops are matched by name, so the loaded model must have kept the output layer's saved name;
    // if no op matches, the answer is false.
    if (op->getAs<std::string>("name") == name) {
      // "none" is the kind a MACH neuron index saves itself as.
      return op->contains("neuron_index") &&
             op->get("neuron_index")->getAs<std::string>("type") == "none";
    }
  }
  return false;
}

void sampleFromIndex(const tovel::ModelPtr& model, const MachIndexPtr& index) {
  auto layer = outputLayer(model);
  checkOutputMatchesIndex(*layer, *index);
  // Replaces the kernel's neuron index but leaves the sparsity alone, which is why
  // updateSamplingStrategy sets it beforehand.
  layer->kernel()->setNeuronIndex(tovel::MachNeuronIndex::make(index));
}

std::vector<uint32_t> sampleBuckets(const std::vector<uint32_t>& buckets,
                                    uint32_t n, Mt19937& gen) {
  std::vector<uint32_t> chosen;
  // Positions are drawn rather than bucket values, so a value listed twice counts as two separate
  // candidates.
  for (size_t position : choosePositions(gen, buckets.size(), n)) {
    chosen.push_back(buckets[position]);
  }
  return chosen;
}

std::string associateSizes(uint32_t n_buckets, uint32_t n_association_samples,
                           uint32_t n_balancing_samples) {
  return sizesText("associate",
                   {{"n_buckets", n_buckets},
                    {"n_association_samples", n_association_samples},
                    {"n_balancing_samples", n_balancing_samples}});
}

std::string upvoteSizes(uint32_t n_upvote_samples,
                        uint32_t n_balancing_samples) {
  return sizesText("upvote", {{"n_upvote_samples", n_upvote_samples},
                              {"n_balancing_samples", n_balancing_samples}});
}

}  // namespace velmora::automl::ovex::mach
