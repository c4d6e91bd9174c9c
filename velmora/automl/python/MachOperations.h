#pragma once

// What both MACH backend generations do alike with a network whose output
// layer scores buckets and an index that maps entities to buckets: decoding,
// bucket queries and the bucket choice for new labels. The metrics, output
// sampling and row loop they share with the MACH retriever are in
// ovex/MachModelOps.h.

#include <velmora/automl/ovex/MachModelOps.h>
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

using Prediction = std::vector<std::pair<uint32_t, double>>;
using TopBuckets = std::vector<std::pair<float, uint32_t>>;

// A label given from Python as an id: text, and ids past what the file
// roads read, are refused.
uint32_t integerLabel(const Label& label);

// Erases the label from the index and warns when no class is left.
void forgetLabel(dataset::mach::MachIndex& index, const Label& label);

// Refuses a count of results to return below least or above the ids the
// index holds, naming the argument.
void checkResultCount(const char* name, uint64_t top_k, uint64_t least,
                      const dataset::mach::MachIndex& index);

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

// A warning line on standard error per metric that feedback samples skew:
// they may not have a true class, so only bucket metrics and the loss are
// sound.
void warnAssociateMetrics(const std::vector<std::string>& names);

// The checks on k made before any sample is scored.
void checkBucketsToSample(const dataset::mach::MachIndex& index, uint32_t k);

}  // namespace velmora::automl::ovex::mach
