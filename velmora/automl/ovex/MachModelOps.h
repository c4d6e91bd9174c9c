#pragma once

// What every MACH user does alike with a network whose output layer scores
// buckets and an index that maps entities to buckets: the metrics, the output
// sampling, the row loop and the selection of feedback buckets.

#include <velmora/archive/Archive.h>
#include <velmora/core/Model.h>
#include <velmora/core/ops/FullyConnected.h>
#include <velmora/core/sampling/MachIndex.h>
#include <velmora/core/train/MetricList.h>
#include <velmora/utils/ParallelExceptions.h>
#include <velmora/utils/Random.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace velmora::automl::ovex::mach {

using MachIndexPtr = std::shared_ptr<dataset::mach::MachIndex>;

// The last op of the model, which must be a fully connected layer.
std::shared_ptr<tovel::FullyConnected> outputLayer(
    const tovel::ModelPtr& model);

// A bucket the layer does not have must never become an active neuron.
void checkOutputMatchesIndex(const tovel::FullyConnected& layer,
                             const dataset::mach::MachIndex& index);
// The same check on the bucket count a saved state's index stores, before
// that index is built.
void checkOutputMatchesArchivedState(const tovel::FullyConnected& layer,
                                     const ar::Archive& state);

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

// Whether the output layer sampled from the MACH index when the model was
// saved (`saved_model` is its archive). That index keeps no saved form, so
// the loaded layer comes back with hash tables of its own making instead.
bool savedSamplingFromIndex(const tovel::ModelPtr& model,
                            const ar::Archive& saved_model);

// The output layer takes its active neurons from the index's filled
// buckets, at the sparsity it has.
void sampleFromIndex(const tovel::ModelPtr& model, const MachIndexPtr& index);

// Runs body(i) for every i in an OpenMP loop; serially below two items when
// `serial_small`. The first row's failure is rethrown after the loop.
template <typename F>
void forEachRow(size_t n, bool serial_small, F&& body) {
  parallelForEach(n, serial_small, std::forward<F>(body));
}

// n of the buckets (all when fewer), every choice equally likely, kept in
// list order: the target of one copy of a feedback sample.
std::vector<uint32_t> sampleBuckets(const std::vector<uint32_t>& buckets,
                                    uint32_t n, Mt19937& gen);

// The sizes of a feedback call, for a MemoryError that names them.
std::string associateSizes(uint32_t n_buckets, uint32_t n_association_samples,
                           uint32_t n_balancing_samples);
std::string upvoteSizes(uint32_t n_upvote_samples,
                        uint32_t n_balancing_samples);

}  // namespace velmora::automl::ovex::mach
