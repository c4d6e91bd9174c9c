#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace velmora {
class TovelVector;
}  // namespace velmora

namespace velmora::dataset::mach {
class MachIndex;
}  // namespace velmora::dataset::mach

namespace velmora::tovel {

class Computation;
class Loss;
using ComputationPtr = std::shared_ptr<Computation>;

// Metric name -> one value per training or validation pass.
using MetricHistory =
    std::shared_ptr<std::unordered_map<std::string, std::vector<float>>>;

namespace metrics {

// A measure of a model's outputs against its labels, recorded once per sample
// from many threads at once (its counters are atomic) and read as one value
// over every sample since the last reset. Recording sample i reads the i-th
// vector of the current tensors of the computations the metric holds, so a
// batch is recorded after the model computed it and before the next one.
class Metric {
 public:
  virtual void record(uint32_t index_in_batch) = 0;
  // Around the records of one batch (MetricList::recordBatch): metrics whose
  // value depends on the order of their sums keep each sample's share in a
  // slot and add the slots in sample order at the end, so the value does not
  // depend on the number of threads. The defaults do nothing.
  virtual void beginBatch(uint32_t batch_size);
  virtual void endBatch();
  virtual void reset() = 0;
  virtual float value() const = 0;
  virtual float worstValue() const = 0;
  virtual bool betterThan(float a, float b) const = 0;
  virtual ~Metric() = default;

  const std::string& name() const { return _name; }
  void setName(std::string name) { _name = std::move(name); }

 private:
  std::string _name;
};

using MetricPtr = std::shared_ptr<Metric>;
using MetricMap = std::unordered_map<std::string, MetricPtr>;

// The mean of the loss's per-sample values; NaN before the first sample.
class LossMetric final : public Metric {
 public:
  explicit LossMetric(std::shared_ptr<Loss> loss_fn);

  void record(uint32_t index_in_batch) final;
  void beginBatch(uint32_t batch_size) final;
  void endBatch() final;
  void reset() final;
  float value() const final;
  float worstValue() const final;
  bool betterThan(float a, float b) const final { return a < b; }

 private:
  std::shared_ptr<Loss> _loss;
  std::atomic<float> _loss_sum{0.0f};
  std::atomic<uint32_t> _num_samples{0};
  // Inside a batch, each sample's loss, added in sample order at its end.
  bool _in_batch = false;
  std::vector<float> _batch_losses;
};

// The share of samples whose highest output is a label.
class CategoricalAccuracy final : public Metric {
 public:
  CategoricalAccuracy(ComputationPtr outputs, ComputationPtr labels);

  void record(uint32_t index_in_batch) final;
  void reset() final;
  float value() const final;
  float worstValue() const final { return 0.0f; }
  bool betterThan(float a, float b) const final { return a > b; }

 private:
  ComputationPtr _outputs;
  ComputationPtr _labels;
  std::atomic<uint64_t> _correct{0};
  std::atomic<uint64_t> _num_samples{0};
};

// A ratio of hits to a per-sample total, both counted atomically; the
// subclasses say what one sample adds to each.
class HitRatioMetric : public Metric {
 public:
  void record(uint32_t index_in_batch) final;
  void reset() final;
  float value() const final;
  float worstValue() const final { return 0.0f; }
  bool betterThan(float a, float b) const final { return a > b; }

 protected:
  HitRatioMetric(ComputationPtr outputs, ComputationPtr labels)
      : _outputs(std::move(outputs)), _labels(std::move(labels)) {}

  struct Counts {
    uint64_t hits;
    uint64_t total;
  };
  virtual Counts count(const TovelVector& output,
                       const TovelVector& labels) const = 0;

 private:
  ComputationPtr _outputs;
  ComputationPtr _labels;
  std::atomic<uint64_t> _correct{0};
  std::atomic<uint64_t> _total{0};
};

// Labels among the k highest outputs, over k per sample.
class PrecisionAtK final : public HitRatioMetric {
 public:
  PrecisionAtK(ComputationPtr outputs, ComputationPtr labels, uint32_t k)
      : HitRatioMetric(std::move(outputs), std::move(labels)), _k(k) {}

 private:
  Counts count(const TovelVector& output,
               const TovelVector& labels) const final;
  uint32_t _k;
};

// Labels among the k highest outputs, over the positive labels.
class RecallAtK final : public HitRatioMetric {
 public:
  RecallAtK(ComputationPtr outputs, ComputationPtr labels, uint32_t k)
      : HitRatioMetric(std::move(outputs), std::move(labels)), _k(k) {}

 private:
  Counts count(const TovelVector& output,
               const TovelVector& labels) const final;
  uint32_t _k;
};

// The F-measure of the outputs at or above a threshold (at least the highest
// output counts as predicted).
class FMeasure final : public Metric {
 public:
  FMeasure(ComputationPtr outputs, ComputationPtr labels, float threshold,
           float beta = 1.0f);

  void record(uint32_t index_in_batch) final;
  void reset() final;
  float value() const final;
  float worstValue() const final { return 0.0f; }
  bool betterThan(float a, float b) const final { return a > b; }

  float threshold() const { return _threshold; }

 private:
  ComputationPtr _outputs;
  ComputationPtr _labels;
  std::atomic<uint64_t> _true_positives{0};
  std::atomic<uint64_t> _false_positives{0};
  std::atomic<uint64_t> _false_negatives{0};
  float _threshold;
  float _beta_squared;
};

// MACH outputs score buckets while labels name entities: the output is
// decoded into its k best entities through the MACH index before counting.
class MachHitRatio : public HitRatioMetric {
 protected:
  MachHitRatio(std::shared_ptr<dataset::mach::MachIndex> mach_index,
               uint32_t num_buckets_to_eval, ComputationPtr outputs,
               ComputationPtr labels, uint32_t k)
      : HitRatioMetric(std::move(outputs), std::move(labels)),
        _mach_index(std::move(mach_index)),
        _num_buckets_to_eval(num_buckets_to_eval),
        _k(k) {}

  // The decoded entities that are labels, and how many were decoded.
  Counts decodedHits(const TovelVector& output,
                     const TovelVector& labels) const;

 private:
  std::shared_ptr<dataset::mach::MachIndex> _mach_index;
  uint32_t _num_buckets_to_eval;
  uint32_t _k;
};

// Labels among the decoded entities, over the entities decoded.
class MachPrecision final : public MachHitRatio {
 public:
  MachPrecision(std::shared_ptr<dataset::mach::MachIndex> mach_index,
                uint32_t num_buckets_to_eval, ComputationPtr outputs,
                ComputationPtr labels, uint32_t k)
      : MachHitRatio(std::move(mach_index), num_buckets_to_eval,
                     std::move(outputs), std::move(labels), k) {}

 private:
  Counts count(const TovelVector& output,
               const TovelVector& labels) const final;
};

// Labels among the decoded entities, over the positive labels.
class MachRecall final : public MachHitRatio {
 public:
  MachRecall(std::shared_ptr<dataset::mach::MachIndex> mach_index,
             uint32_t num_buckets_to_eval, ComputationPtr outputs,
             ComputationPtr labels, uint32_t k)
      : MachHitRatio(std::move(mach_index), num_buckets_to_eval,
                     std::move(outputs), std::move(labels), k) {}

 private:
  Counts count(const TovelVector& output,
               const TovelVector& labels) const final;
};

}  // namespace metrics
}  // namespace velmora::tovel
