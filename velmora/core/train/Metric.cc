/*
 * Counts, sample by sample, how well a model's outputs match its labels and turns the counts into
 * one float per metric. Each record reads one sample's vectors or loss and adds to atomic members,
 * so many threads can record different samples at once; value then divides the accumulated totals.
 * The hit-ratio metrics share that path and differ only in the pair of numbers their count
 * returns. The loss also has a batch mode, in which beginBatch must come before the batch's
 * records and endBatch after all of them.
 */
#include <velmora/core/train/Metric.h>

#include <velmora/core/Computation.h>
#include <velmora/core/Loss.h>
#include <velmora/core/Tensor.h>
#include <velmora/core/sampling/MachIndex.h>
#include <velmora/core/train/MetricCounting.h>
#include <velmora/utils/AtomicFloat.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace velmora::tovel::metrics {

namespace {

// Both sides become floats before the division, since 3 / 4 in integers would be 0. An empty total
// gives 0 rather than NaN.
float ratio(uint64_t numerator, uint64_t denominator) {
  if (denominator == 0) {
    return 0.0f;
  }
  return static_cast<float>(numerator) / static_cast<float>(denominator);
}

const TovelVector& sampleOf(const ComputationPtr& computation, uint32_t i) {
  return computation->tensor()->getVector(i);
}

// A label listed with activation 0 does not count as a label; only a positive one does.
bool isLabel(const TovelVector& labels, uint32_t id) {
  return labels.findActiveNeuron(id).activation > 0.0f;
}

}  // namespace

void Metric::beginBatch(uint32_t batch_size) { (void)batch_size; }

void Metric::endBatch() {}

LossMetric::LossMetric(std::shared_ptr<Loss> loss_fn)
    : _loss(std::move(loss_fn)) {}

void LossMetric::record(uint32_t index_in_batch) {
  if (_in_batch) {
    // Each sample writes its own slot, so threads recording different indices need no lock. An
    // index at or past the size given to beginBatch throws.
    _batch_losses.at(index_in_batch) = _loss->loss(index_in_batch);
  } else {
    atomicAdd(_loss_sum, _loss->loss(index_in_batch));
  }
  _num_samples.fetch_add(1, std::memory_order_relaxed);
}

void LossMetric::beginBatch(uint32_t batch_size) {
  _batch_losses.assign(batch_size, 0.0f);
  _in_batch = true;
}

void LossMetric::endBatch() {
  // Float addition depends on order: (1e8 - 1e8) + 1 is 1, but 1e8 + (-1e8 + 1) is 0. Adding the
  // slots by index fixes that order. The separate load and store need every record to have
  // finished, or a concurrent addition would be lost.
  float sum = _loss_sum.load(std::memory_order_relaxed);
  for (float loss : _batch_losses) {
    sum += loss;
  }
  _loss_sum.store(sum, std::memory_order_relaxed);
  _batch_losses.clear();
  _in_batch = false;
}

void LossMetric::reset() {
  _loss_sum = 0.0f;
  _num_samples = 0;
  _batch_losses.clear();
  // Leaving batch mode sends later records to the atomic sum until the next beginBatch.
  _in_batch = false;
}

float LossMetric::value() const {
  return _loss_sum.load() / static_cast<float>(_num_samples.load());
}

float LossMetric::worstValue() const {
  // Lower losses are better, so the largest float is the value that any smaller loss beats.
  return std::numeric_limits<float>::max();
}

CategoricalAccuracy::CategoricalAccuracy(ComputationPtr outputs,
                                         ComputationPtr labels)
    : _outputs(std::move(outputs)), _labels(std::move(labels)) {}

void CategoricalAccuracy::record(uint32_t index_in_batch) {
  uint32_t prediction =
      sampleOf(_outputs, index_in_batch).getHighestActivationId();
  if (isLabel(sampleOf(_labels, index_in_batch), prediction)) {
    _correct.fetch_add(1, std::memory_order_relaxed);
  }
  _num_samples.fetch_add(1, std::memory_order_relaxed);
}

void CategoricalAccuracy::reset() {
  _correct = 0;
  _num_samples = 0;
}

float CategoricalAccuracy::value() const {
  return ratio(_correct.load(), _num_samples.load());
}

void HitRatioMetric::record(uint32_t index_in_batch) {
  // Hits and totals are pooled over samples, so the result is not the mean of per-sample ratios:
  // samples with 1 of 1 and 1 of 3 give 2 / 4 = 0.5, not 0.67.
  Counts counts = count(sampleOf(_outputs, index_in_batch),
                        sampleOf(_labels, index_in_batch));
  _correct.fetch_add(counts.hits, std::memory_order_relaxed);
  _total.fetch_add(counts.total, std::memory_order_relaxed);
}

void HitRatioMetric::reset() {
  _correct = 0;
  _total = 0;
}

float HitRatioMetric::value() const {
  return ratio(_correct.load(), _total.load());
}

HitRatioMetric::Counts PrecisionAtK::count(const TovelVector& output,
                                           const TovelVector& labels) const {
  // The total is k itself, however many neurons were found: 2 hits at k = 5 add 2 and 5.
  return {topKHits(output, labels, _k), _k};
}

HitRatioMetric::Counts RecallAtK::count(const TovelVector& output,
                                        const TovelVector& labels) const {
  // A sample without positive labels adds 0 to both counts and so leaves the recall unchanged.
  return {topKHits(output, labels, _k), countPositiveLabels(labels)};
}

FMeasure::FMeasure(ComputationPtr outputs, ComputationPtr labels,
                   float threshold, float beta)
    : _outputs(std::move(outputs)),
      _labels(std::move(labels)),
      _threshold(threshold),
      _beta_squared(beta * beta) {}

void FMeasure::record(uint32_t index_in_batch) {
  const TovelVector& output = sampleOf(_outputs, index_in_batch);
  const TovelVector& labels = sampleOf(_labels, index_in_batch);

  // The threshold alone limits how many ids are returned, as the cap is the largest uint32_t. With
  // ids 2, 5 and 9 predicted and 5 and 7 as positive labels, this sample adds 1 true positive, 2
  // false positives and 1 false negative.
  std::vector<uint32_t> predicted = output.neuronIdsAboveThreshold(
      _threshold, /* return_at_least_one= */ true,
      std::numeric_limits<uint32_t>::max());

  uint64_t true_positives = 0;
  for (uint32_t id : predicted) {
    if (isLabel(labels, id)) {
      true_positives++;
    }
  }

  // Sorted once so that long label vectors are not matched quadratically.
  std::sort(predicted.begin(), predicted.end());
  uint64_t false_negatives = 0;
  for (uint32_t pos = 0; pos < labels.len; pos++) {
    if (labels.activations[pos] > 0.0f &&
        !std::binary_search(predicted.begin(), predicted.end(),
                            labels.activeNeuronAtIndex(pos))) {
      false_negatives++;
    }
  }

  _true_positives.fetch_add(true_positives, std::memory_order_relaxed);
  // True positives are counted among the predicted ids, so this unsigned difference cannot wrap.
  _false_positives.fetch_add(predicted.size() - true_positives,
                             std::memory_order_relaxed);
  _false_negatives.fetch_add(false_negatives, std::memory_order_relaxed);
}

void FMeasure::reset() {
  _true_positives = 0;
  _false_positives = 0;
  _false_negatives = 0;
}

float FMeasure::value() const {
  uint64_t tp = _true_positives.load();
  uint64_t fp = _false_positives.load();
  uint64_t fn = _false_negatives.load();
  // No zero guard: with nothing to measure the value is NaN, not 0.
  float precision = static_cast<float>(tp) / static_cast<float>(tp + fp);
  float recall = static_cast<float>(tp) / static_cast<float>(tp + fn);
  float denominator = std::fmaf(_beta_squared, precision, recall);
  // Without true positives but with both kinds of error, precision and recall are 0, and this
  // avoids 0 / 0. A NaN does not equal 0 and passes through to the result. For counts 1, 2 and 1
  // with beta 1, precision is 1/3, recall 1/2 and the value 0.4.
  if (denominator == 0.0f) {
    return 0.0f;
  }
  return (1.0f + _beta_squared) * precision * recall / denominator;
}

HitRatioMetric::Counts MachHitRatio::decodedHits(
    const TovelVector& output, const TovelVector& labels) const {
  auto decoded = _mach_index->decode(output, _k, _num_buckets_to_eval);
  uint64_t hits = 0;
  for (const auto& [entity, score] : decoded) {
    if (isLabel(labels, entity)) {
      hits++;
    }
  }
  // The total is the number of entities actually decoded, which replaces k as the denominator for
  // precision.
  return {hits, decoded.size()};
}

HitRatioMetric::Counts MachPrecision::count(const TovelVector& output,
                                            const TovelVector& labels) const {
  return decodedHits(output, labels);
}

HitRatioMetric::Counts MachRecall::count(const TovelVector& output,
                                         const TovelVector& labels) const {
  // Only the hits are used here; the decoded count gives way to the sample's positive labels.
  return {decodedHits(output, labels).hits, countPositiveLabels(labels)};
}

}  // namespace velmora::tovel::metrics
