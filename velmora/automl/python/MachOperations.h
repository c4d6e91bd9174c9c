#pragma once

// What both MACH backend generations do alike with a network whose output
// layer scores buckets and an index that maps entities to buckets: metrics,
// output sampling, decoding, bucket queries and the bucket choice for new
// labels.

#include <velmora/automl/python/OVEXBackend.h>
#include <velmora/core/Model.h>
#include <velmora/core/Tensor.h>
#include <velmora/core/ops/FullyConnected.h>
#include <velmora/core/sampling/MachIndex.h>
#include <velmora/core/train/MetricList.h>
#include <velmora/utils/ParallelExceptions.h>
#include <velmora/utils/Random.h>

#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace velmora::automl::ovex::mach {

using MachIndexPtr = std::shared_ptr<dataset::mach::MachIndex>;
using Prediction = std::vector<std::pair<uint32_t, double>>;
using TopBuckets = std::vector<std::pair<float, uint32_t>>;

// The last op of the model, which must be a fully connected layer.
std::shared_ptr<tovel::FullyConnected> outputLayer(
    const tovel::ModelPtr& model);

// A bucket the layer does not have must never become an active neuron.
void checkOutputMatchesIndex(const tovel::FullyConnected& layer,
                             const dataset::mach::MachIndex& index);

uint32_t integerLabel(const Label& label);

// Erases the label from the index and warns when no class is left.
void forgetLabel(dataset::mach::MachIndex& index, const Label& label);

std::string tooManyResults(uint64_t classes);

// precision@k and recall@k decode against the id labels (the model's last
// label), hash_precision@k and hash_recall@k read the bucket labels (its
// first), loss the loss.
tovel::metrics::MetricMap metrics(const tovel::ModelPtr& model,
                                  const MachIndexPtr& index,
                                  uint32_t num_buckets_to_eval,
                                  const std::vector<std::string>& names,
                                  const std::string& prefix);

// Samples the output from the index's non-empty buckets while few are
// filled, otherwise through hash tables.
void updateSamplingStrategy(const tovel::ModelPtr& model,
                            const MachIndexPtr& index, float threshold);

// Runs body(i) for every i in an OpenMP loop; serially below two items when
// `serial_small`. The last failure is rethrown after the loop.
template <typename F>
void forEachRow(size_t n, bool serial_small, F&& body) {
  parallelForEach(n, serial_small, std::forward<F>(body));
}

std::vector<Prediction> decode(const tovel::Tensor& output,
                               const dataset::mach::MachIndex& index,
                               std::optional<uint32_t> top_k,
                               uint32_t default_top_k,
                               uint32_t num_buckets_to_eval);

std::vector<Prediction> scoreClasses(
    const tovel::Tensor& output, const dataset::mach::MachIndex& index,
    const std::vector<std::unordered_set<uint32_t>>& classes,
    std::optional<uint32_t> top_k);

// The classes of every row as sets of ids; strings and a count of lists
// other than `rows` are refused before any work.
std::vector<std::unordered_set<uint32_t>> classSets(
    const std::vector<std::vector<Label>>& classes, size_t rows);

void refuseZeroHashes(std::optional<uint32_t> num_hashes);

// The k best buckets of every row, highest activation (then id) first.
std::vector<std::vector<uint32_t>> topBuckets(
    const tovel::Tensor& output, const dataset::mach::MachIndex& index,
    uint32_t k, bool force_non_empty);

// How many of each label's buckets are among its row's top buckets.
std::vector<uint32_t> correctBuckets(
    const std::vector<std::vector<uint32_t>>& top,
    const std::vector<uint32_t>& labels,
    const dataset::mach::MachIndex& index);

void checkOneLabelPerRow(size_t labels, size_t rows);

py::object entityEmbedding(const tovel::ModelPtr& model,
                           const dataset::mach::MachIndex& index,
                           const Label& label);

void checkDecodeParams(const dataset::mach::MachIndex& index,
                       uint32_t top_k_to_return, uint32_t num_buckets_to_eval);

py::list predictionToPy(const Prediction& prediction);
py::list predictionsToPy(const std::vector<Prediction>& predictions);

// The k highest (activation, bucket) pairs of a dense or sparse row, best
// first.
TopBuckets topKPairs(const TovelVector& row, uint32_t k);

// Chooses a new label's buckets from the top-bucket lists of its samples:
// the most frequent (then best scoring) candidates, the least loaded first
// among the k best when k exceeds the number of hashes, with random buckets
// mixed in as asked. One draw of the global generator seeds the choice.
std::vector<uint32_t> chooseBuckets(
    const std::vector<TopBuckets>& sample_top_buckets,
    const dataset::mach::MachIndex& index, uint32_t k,
    uint32_t num_random_hashes, bool sort_random_hashes);

// n of the buckets (all when fewer), every choice equally likely, kept in
// list order: the target of one copy of a feedback sample.
std::vector<uint32_t> sampleBuckets(const std::vector<uint32_t>& buckets,
                                    uint32_t n, Mt19937& gen);

// A warning line on standard error per metric that feedback samples skew:
// they may not have a true class, so only bucket metrics and the loss are
// sound.
void warnAssociateMetrics(const std::vector<std::string>& names);

// The checks on k made before any sample is scored.
void checkBucketsToSample(const dataset::mach::MachIndex& index, uint32_t k);

}  // namespace velmora::automl::ovex::mach
