#pragma once

#include <velmora/archive/Archive.h>
#include <velmora/archive/BinaryArchivesFwd.h>
#include <velmora/core/Optimizer.h>
#include <velmora/core/Tensor.h>
#include <velmora/core/TovelVector.h>
#include <velmora/core/ops/ActivationFunction.h>
#include <velmora/core/ops/FullyConnectedLayerConfig.h>
#include <velmora/core/ops/PairGrouping.h>
#include <velmora/core/sampling/NeuronIndex.h>
#include <velmora/utils/HugePages.h>
#include <velmora/utils/RegionLocks.h>

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace velmora::hashing {
class HashFunction;
}  // namespace velmora::hashing
namespace velmora::hashtable {
class SampledHashTable;
}  // namespace velmora::hashtable

namespace velmora::tovel {

// The kernel of a fully connected layer: weights (dim rows of input_dim,
// row-major), biases, their gradients and optimizers, and the neuron index
// that picks the active outputs of a sparse layer. forward and the two
// backpropagate calls run concurrently for the samples of a batch; every
// other operation runs between batches.
class FullyConnectedLayer {
 public:
  FullyConnectedLayer(const FullyConnectedLayerConfig& config,
                      uint64_t input_dim,
                      bool disable_sparse_parameter_updates = false,
                      bool use_bias = true);

  // Rebuilds a layer from the keys an op archive carries; refuses arrays
  // whose lengths do not match dim and input_dim.
  explicit FullyConnectedLayer(const ar::Archive& archive);

  // The older binary record: read only; writing it throws.
  void save(ar::BinaryOutputArchive& archive) const;
  void load(ar::BinaryInputArchive& archive);

  FullyConnectedLayer(const FullyConnectedLayer&) = delete;
  FullyConnectedLayer& operator=(const FullyConnectedLayer&) = delete;

  // output is dense with dim positions or sparse with sparse_dim positions;
  // labels (may be null) only steer the neuron index of a sparse output.
  // With `deferred`, labels the index would insert are left there instead
  // (NeuronIndex::queryDeferringInserts).
  void forward(const TovelVector& input, TovelVector& output,
               const TovelVector* labels, DeferredLabels* deferred = nullptr);

  void backpropagate(TovelVector& input, TovelVector& output);
  void backpropagateInputLayer(const TovelVector& input, TovelVector& output);

  // forward without labels for each of the `count` equal chunks of input
  // into the same chunk of output (a patch layer's patches): forward's
  // results, with the neurons of a dense input's chunks chosen together
  // (NeuronIndex::queryChunks).
  void forwardChunks(const TovelVector& input, TovelVector& output,
                     uint64_t count);

  // A whole batch at once, as matrix products, when every input and output
  // vector is dense (and the tensors that receive results lie in one block),
  // or with neurons split among threads when the inputs are sparse vectors
  // without gradients and the outputs dense:
  // the results of forward / backpropagate per sample, up to the order in
  // which float sums are taken, and the same for any number of threads.
  // Called between batches' parallel loops, never inside one.
  bool computesWholeBatch(const Tensor& input, const Tensor& output) const;
  void forwardBatch(const Tensor& input, Tensor& output);
  void backpropagateBatch(Tensor& input, Tensor& output);

  // The backward pass of a whole batch of sampled outputs over dense inputs,
  // after the per-sample forward: each sample's own gradients in parallel,
  // then every weight-gradient row takes its samples' contributions in
  // ascending sample order, one thread per row and no locks. That order is
  // the one-thread per-sample pass's, so the bits are its bits, whatever the
  // number of threads.
  bool backpropagatesSampledBatch(const Tensor& input,
                                  const Tensor& output) const;
  void backpropagateSampledBatch(Tensor& input, Tensor& output);

  // The forward pass of a whole batch of sampled outputs over dense inputs:
  // each sample's query in parallel, then every sampled weight row computes
  // the outputs of all the samples that chose it, then each sample's
  // activation. The per-sample forward's bits, whatever the number of
  // threads. labels (may be null) steer the index as in forward.
  bool forwardsSampledBatch(const Tensor& input, const Tensor& output) const;
  void forwardSampledBatch(const Tensor& input, Tensor& output,
                           const Tensor* labels);

  // The per-sample forward over a batch, in parallel; the labels the neuron
  // index inserts go in after all the queries, in sample order, as in
  // forwardSampledBatch: the same index and outputs for any number of
  // threads.
  void forwardEachSample(const Tensor& input, Tensor& output,
                         const Tensor* labels);

  // The backward pass of any batch of uniform vectors with gradients
  // (inputs dense of input_dim or sparse; outputs dense of dim or sparse of
  // sparse_dim) in the manner of backpropagateSampledBatch: each sample's
  // own gradients in parallel, then every weight-gradient row and bias
  // takes its samples in ascending order, one thread per row. The bits of
  // the one-thread per-sample pass, whatever the number of threads.
  bool backpropagatesByNeuron(const Tensor& input, const Tensor& output) const;
  void backpropagateByNeuron(Tensor& input, Tensor& output);

  void updateParameters(float learning_rate, uint32_t train_steps);
  // Op::checkUpdate of the update above.
  void checkUpdate(UpdateCheck& check, float learning_rate,
                   uint32_t train_steps);

  void initOptimizer(const OptimizerFactoryPtr& factory, bool replace_existing);

  void resetUpdateTrackers();

  // Zeroes the gradients the last pass wrote (rows of the touched neurons,
  // columns of the touched inputs, or everything after a dense pass) and
  // clears the trackers, without an update.
  void discardGradients();

  // Sparsity, index and weights management.
  void setSparsity(float sparsity, bool rebuild_hash_tables,
                   bool experimental_autotune);
  void rebuildHashTables();
  void reconstructHashFunctions();
  void freezeHashTables(bool insert_labels_if_not_found);
  void unfreezeHashTables() { _index_frozen = false; }
  void pauseLabelInsertion(bool paused);
  std::pair<std::shared_ptr<hashing::HashFunction>,
            std::shared_ptr<hashtable::SampledHashTable>>
  getHashTable() const;
  void setHashTable(std::shared_ptr<hashing::HashFunction> hash_fn,
                    std::shared_ptr<hashtable::SampledHashTable> hash_table);
  void setNeuronIndex(std::shared_ptr<NeuronIndex> index);
  // Copies dim * input_dim / dim floats.
  void setWeights(const float* new_weights);
  void setBiases(const float* new_biases);
  std::vector<float> neuronWeights(uint32_t neuron_id) const;
  void samplingSummary(std::ostream& summary) const;
  // The bracketed settings of an op's summary line: dim, sparsity and
  // activation, then `extra`, the bias flag when off and, for a sparse layer,
  // the sampling with the op's rebuild intervals.
  void summarySettings(std::ostream& summary, const std::string& extra,
                       uint64_t rebuild_hash_tables,
                       uint64_t reconstruct_hash_functions) const;

  // Writes the layer's keys into an op's archive map; `owner` keeps the
  // arrays alive inside the tree.
  void addToArchive(ar::Map& map, const std::shared_ptr<const Op>& owner,
                    bool with_optimizer) const;

  uint64_t dim() const { return _dim; }
  uint64_t inputDim() const { return _input_dim; }
  uint64_t sparseDim() const { return _sparse_dim; }
  float sparsity() const { return _sparsity; }
  ActivationFunction activation() const { return _activation; }
  bool useBias() const { return _use_bias; }
  bool indexFrozen() const { return _index_frozen; }
  bool disableSparseParameterUpdatesFlag() const {
    return _disable_sparse_parameter_updates;
  }
  void setDisableSparseParameterUpdates(bool disable) {
    _disable_sparse_parameter_updates = disable;
  }
  bool serializeOptimizer() const { return _serialize_optimizer; }
  void setSerializeOptimizer(bool flag) { _serialize_optimizer = flag; }
  bool hasOptimizers() const { return _weight_optimizer && _bias_optimizer; }
  const std::shared_ptr<NeuronIndex>& neuronIndex() const {
    return _neuron_index;
  }

  std::vector<float>& weights() { return _weights; }
  std::vector<float>& biases() { return _biases; }
  // Handing the array out for writing forgets its kept bound.
  std::vector<float>& weightGradients() {
    _weight_gradient_bound.forget();
    return _weight_gradients;
  }
  std::vector<float>& biasGradients() { return _bias_gradients; }
  const std::vector<float>& weights() const { return _weights; }
  const std::vector<float>& biases() const { return _biases; }
  const std::vector<float>& weightGradients() const {
    return _weight_gradients;
  }
  const std::vector<float>& biasGradients() const { return _bias_gradients; }
  // What the backward passes kept of the weight gradients' magnitudes
  // (KeptGradientBound::bound).
  float keptWeightGradientBound() const {
    return _weight_gradient_bound.bound();
  }

  const std::vector<bool>& touchedNeurons() const { return _touched_neurons; }
  const std::vector<bool>& touchedInputs() const { return _touched_inputs; }

  static uint64_t sparseDimFor(uint64_t dim, float sparsity);

 private:
  FullyConnectedLayer() = default;
  friend class cereal::access;

  void checkLoadedSettings() const;
  void checkLoadedIndex() const;

  template <bool INPUT_DENSE, bool OUTPUT_DENSE>
  void forwardImpl(const TovelVector& input, TovelVector& output,
                   const TovelVector* labels, DeferredLabels* deferred);

  // Sizes _deferred_labels for a batch; before the parallel region.
  void reserveDeferredLabels(uint64_t rows);
  // Gives the index the labels the batch's queries left, in sample order,
  // and empties the records.
  void insertDeferredLabels(uint64_t rows);

  template <bool INPUT_DENSE, bool OUTPUT_DENSE>
  void backpropagateByNeuronImpl(Tensor& input, Tensor& output);
  // forwardImpl once the active neurons of a sparse output are chosen.
  template <bool INPUT_DENSE, bool OUTPUT_DENSE>
  void outputsOfActive(const TovelVector& input, TovelVector& output);

  void forwardDenseDense(const TovelVector& input, TovelVector& output);
  bool sampledShapes(const Tensor& input, const Tensor& output) const;
  // A sampled output row holding raw z, activated in place.
  void activateSampledRow(float* values, uint64_t count) const;
  // Sizes the scratch of the sampled passes for `rows` samples and `team`
  // threads; called before the parallel region.
  void reservePairs(uint64_t rows, int team);
  // Groups the pairs of the neurons in _pair_neurons by neuron; `gradients`
  // (may be null) are the output's, to carry along. Called by every thread of
  // a parallel region.
  void groupPairsByNeuron(uint64_t rows, const Tensor* gradients);
  void computeSampledOutputs(const Tensor& input, Tensor& output);
  // Activation of one dense output row holding raw z.
  void activateDenseRow(float* values) const;
  // Dense output gradients of `rows` rows times the activation's derivative,
  // in place.
  void gradientsThroughActivation(const float* y, float* g, int64_t rows) const;
  // Whether the activation's derivative is other than 1, and one row's
  // gradients times it.
  bool hasActivationFactor() const;
  // _batch_columns with room for at least `count` floats.
  float* batchColumns(uint64_t count);
  void rowThroughActivation(const float* y, float* g) const;
  // The batch's input activations as one row-major matrix: in place, or
  // gathered into _batch_input.
  const float* batchInputRows(const Tensor& input);

  // The distinct inputs of a batch of sparse vectors into _slot_inputs, in
  // order of first use, and each one's slot into _input_slots; the caller
  // empties _input_slots again.
  void collectBatchInputs(const Tensor& input);
  // Forward of a batch of sparse inputs without gradients over gathered
  // weight columns.
  void forwardSparseInputBatch(const Tensor& input, Tensor& output);
  // Activation of one dense output row over a sparse input, holding raw z.
  void activateSparseInputRow(float* values) const;

  // Weight and bias gradients of a batch of sparse inputs without gradients,
  // features split among threads.
  void backpropagateSparseInputBatch(const Tensor& input, Tensor& output);

  template <bool INPUT_DENSE, bool OUTPUT_DENSE, bool INPUT_GRADIENTS>
  void backpropagateImpl(const TovelVector& input, TovelVector& output,
                         float* input_gradients);

  // The part of backpropagateImpl that belongs to the sample alone: output
  // gradients through the activation and the input gradients.
  template <bool INPUT_DENSE, bool OUTPUT_DENSE, bool INPUT_GRADIENTS>
  void sampleGradients(const TovelVector& input, TovelVector& output,
                       float* input_gradients);

  template <bool INPUT_GRADIENTS>
  void backpropagateDispatch(const TovelVector& input, TovelVector& output,
                             float* input_gradients);

  void autotunedIndex(bool experimental_autotune);
  void allocateRowLocks();

  uint64_t _dim = 0;
  uint64_t _input_dim = 0;
  uint64_t _sparse_dim = 0;
  float _sparsity = 1.0f;
  ActivationFunction _activation = ActivationFunction::ReLU;
  std::vector<float> _weights;
  std::vector<float> _biases;
  std::vector<float> _weight_gradients;
  std::vector<float> _bias_gradients;
  // What every backward path wrote into _weight_gradients since the last
  // update; the bias array is small and is read at the check.
  KeptGradientBound _weight_gradient_bound;
  // The elements the next update of each array reaches.
  UpdateSelection weightSelection();
  UpdateSelection biasSelection();

  OptimizerPtr _weight_optimizer;
  OptimizerPtr _bias_optimizer;
  bool _serialize_optimizer = false;
  std::shared_ptr<NeuronIndex> _neuron_index;
  bool _index_frozen = false;
  bool _disable_sparse_parameter_updates = false;
  bool _use_bias = true;
  // Every sample of a batch writes the same values, concurrently.
  std::atomic<bool> _input_was_dense{false};
  std::atomic<bool> _output_was_dense{false};
  std::vector<bool> _touched_inputs;
  std::vector<bool> _touched_neurons;
  // One spin lock per output neuron guarding its gradient row; see
  // backpropagateImpl.
  RegionLocks _row_locks;
  // Scratch of the whole-batch path, kept between batches.
  std::vector<float> _batch_input;
  // The batch's inputs packed for the dense products.
  std::vector<float> _packed_input;
  // The sparse-input forward's gathered weight columns: a row of dim weights
  // per input the batch uses, the inputs in _slot_inputs, their rows in
  // _input_slots (input_dim entries, all empty between batches). Every
  // float is written before it is read, so it grows without the
  // single-threaded zeroing of a vector, whose first touch of each fresh
  // page costs more than the batch's work on it.
  std::unique_ptr<void, FreeMemory> _batch_columns;
  uint64_t _batch_columns_capacity = 0;
  std::vector<uint32_t> _slot_inputs;
  std::vector<uint32_t> _input_slots;
  // The sparse-input backward's (sample, value) pairs grouped by slot.
  PairGrouping _slot_grouping;
  std::vector<uint32_t> _slot_pair_rows;
  std::vector<float> _slot_pair_values;
  // The sampled batch's (sample, position) pairs grouped by neuron, in the
  // backward pass with their gradients. The forward pass keeps its grouping
  // for the backward one: each pair's neuron at sample * sparse_dim +
  // position in _pair_neurons and its place in _pair_places, for
  // _grouped_rows samples (0: none kept).
  PairGrouping _neuron_grouping;
  std::vector<uint32_t> _pair_samples;
  // Per sample of the by-neuron pass, the bound factor of its input.
  std::vector<double> _sample_input_sizes;
  std::vector<uint32_t> _pair_positions;
  std::vector<float> _pair_gradients;
  std::vector<uint32_t> _pair_neurons;
  std::vector<uint64_t> _pair_places;
  uint64_t _grouped_rows = 0;
  // Groups of eight samples the forward pass would take neuron by neuron.
  std::atomic<uint64_t> _neuron_groups{0};
  // Per sample of a batch, the label insertions its query left; empty
  // between batches.
  std::vector<DeferredLabels> _deferred_labels;
};

using FullyConnectedLayerPtr = std::shared_ptr<FullyConnectedLayer>;

}  // namespace velmora::tovel
