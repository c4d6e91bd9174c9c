#include <velmora/core/ops/FullyConnectedLayer.h>

#include <velmora/archive/BinaryArchives.h>
#include <velmora/core/Adam.h>
#include <velmora/core/Op.h>
#include <velmora/core/ops/DenseDotKernels.h>
#include <velmora/core/ops/DenseGemm.h>
#include <velmora/core/sampling/DWTASamplingConfig.h>
#include <velmora/core/sampling/LshIndex.h>
#include <velmora/hashing/HashFunction.h>
#include <velmora/hashtable/SampledHashTable.h>
#include <velmora/utils/AtomicBits.h>
#include <velmora/utils/FmaClones.h>
#include <velmora/utils/HugePages.h>
#include <velmora/utils/ParallelExceptions.h>
#include <velmora/utils/PolynomialExp.h>
#include <velmora/utils/Random.h>
#include <velmora/utils/RowArithmetic.h>
#include <velmora/core/ops/PairGrouping.inc>
#include <velmora/utils/OutputSink.h>
#include <velmora/utils/FloatText.h>

// clang-format off
#include <cereal/types/memory.hpp>
#include <cereal/types/polymorphic.hpp>
#include <cereal/types/vector.hpp>
// clang-format on
#include <omp.h>
#include <Eigen/Core>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>

namespace velmora::tovel {

namespace {

inline float activate(ActivationFunction activation, float z) {
  switch (activation) {
    case ActivationFunction::ReLU:
      return z < 0.0f ? 0.0f : z;
    case ActivationFunction::Tanh:
      return std::tanh(z);
    case ActivationFunction::Sigmoid:
      return 1.0f / (1.0f + std::exp(-z));
    case ActivationFunction::Linear:
    case ActivationFunction::Softmax:
      return z;
  }
  return z;
}

// e^x for softmax inputs (at most 0 after the shift), vectorised; below
// -87, where e^x leaves the normal floats, it gives 0.
inline float softmaxExp(float x) {
  constexpr float kLow = -87.0f;
  constexpr float kHigh = 88.0f;
  float xc = x < kLow ? kLow : x;
  xc = xc > kHigh ? kHigh : xc;
  float y = polynomialExp(xc);
  y = x < kLow ? 0.0f : y;
  // NaN stays NaN.
  return x != x ? x : y;
}

// The largest of start and the values: exact in any order. A NaN value
// turns the whole softmax row into NaN whichever maximum it leaves.
VELMORA_VECTOR_CLONES
float rowMax(const float* values, uint64_t count, float start) {
  float max_z = start;
#pragma omp simd reduction(max : max_z)
  for (uint64_t i = 0; i < count; i++) {
    max_z = std::max(max_z, values[i]);
  }
  return max_z;
}

// values hold raw z; max_z is the shift. The sum runs in eight fixed lanes,
// so its bits depend on the row alone.
VELMORA_VECTOR_CLONES
void softmaxInPlace(float* values, uint64_t count, float max_z) {
#pragma omp simd
  for (uint64_t i = 0; i < count; i++) {
    values[i] = softmaxExp(values[i] - max_z);
  }
  constexpr uint64_t kLanes = 8;
  float lanes[kLanes] = {};
  uint64_t i = 0;
  for (; i + kLanes <= count; i += kLanes) {
    for (uint64_t k = 0; k < kLanes; k++) {
      lanes[k] += values[i + k];
    }
  }
  for (uint64_t k = 0; i + k < count; k++) {
    lanes[k] += values[i + k];
  }
  float sum = ((lanes[0] + lanes[1]) + (lanes[2] + lanes[3])) +
              ((lanes[4] + lanes[5]) + (lanes[6] + lanes[7]));
  float scale = 1.0f / (sum + 1e-7f);
#pragma omp simd
  for (uint64_t k = 0; k < count; k++) {
    values[k] *= scale;
  }
}

// sums[k] += g[r * stride + k] for every row r < rows, k < count: the bias
// gradients of a block of neurons, summed in sample order.
void addColumnSums(float* sums, const float* g, int64_t rows, uint64_t stride,
                   uint64_t count) {
  for (int64_t r = 0; r < rows; r++) {
    const float* g_row = g + r * stride;
#pragma omp simd
    for (uint64_t k = 0; k < count; k++) {
      sums[k] += g_row[k];
    }
  }
}

// The most that adding g * x into a weight-gradient row adds to any one of
// its elements is |g| times this: the largest |x|, or the sum of |x| where an
// input may repeat. NaN and infinity carry through.
template <bool INPUT_DENSE>
double inputSize(const float* x, uint32_t len) {
  if constexpr (INPUT_DENSE) {
    return largestMagnitude(x, len);
  } else {
    return sumOfMagnitudes(x, len);
  }
}

// most = max(most, value), a NaN value winning.
inline void keepLarger(double& most, double value) {
  if (!(value <= most)) {
    most = value;
  }
}

// dst[ids[j]] += values[j] * g: a sparse input's contribution to a row.
void addScaledScatter(float* dst, const uint32_t* ids, const float* values,
                      float g, uint32_t len) {
  for (uint32_t j = 0; j < len; j++) {
    dst[ids[j]] += values[j] * g;
  }
}

// `lanes` (8 or 16) chains: rows[k] against x into z[k].
inline void fusedDotDenseLanes(const float* x, const float* const* rows,
                               uint64_t lanes, uint32_t len, float* z) {
  const DenseDotKernels& kernels = denseDotKernels();
  (lanes == 8 ? kernels.eight : kernels.sixteen)(x, rows, len, z);
}

constexpr uint64_t kLaneGroup = 8;

// Walks `count` items sixteen at a time while more than eight are left,
// then eight: fill(lane, i) puts item i in a lane, and a last group of fewer
// than eight repeats its first item in the spare lanes; run(first, lanes,
// done) then computes the lanes and keeps the first `done` results.
template <typename Fill, typename Run>
inline void forLaneGroups(uint64_t count, Fill&& fill, Run&& run) {
  for (uint64_t first = 0; first < count;) {
    const uint64_t lanes =
        count - first > kLaneGroup ? 2 * kLaneGroup : kLaneGroup;
    for (uint64_t g = 0; g < lanes; g += kLaneGroup) {
      const uint64_t used = std::min(kLaneGroup, count - first - g);
      for (uint64_t k = 0; k < kLaneGroup; k++) {
        fill(g + k, first + g + (k < used ? k : 0));
      }
    }
    run(first, lanes, std::min(lanes, count - first));
    first += lanes;
  }
}

// One dense input's z for `count` neurons, in lane groups: store(i, z) gets
// neuron_at(i)'s. Short rows, reached at random, are fetched sixteen
// neurons ahead.
template <typename NeuronAt, typename Store>
inline void denseDotsByEights(const float* x, uint32_t len, uint64_t count,
                              const float* weights, uint64_t input_dim,
                              const float* biases, NeuronAt&& neuron_at,
                              Store&& store) {
  constexpr uint64_t kAhead = 2 * kLaneGroup;
  constexpr uint64_t kLine = 64 / sizeof(float);
  const bool fetch_ahead = input_dim <= 4 * kLine;
  const float* rows[2 * kLaneGroup];
  float z[2 * kLaneGroup];
  auto fill = [&](uint64_t lane, uint64_t i) {
    const uint64_t n = neuron_at(i);
    rows[lane] = weights + n * input_dim;
    z[lane] = biases[n];
  };
  auto run = [&](uint64_t first, uint64_t lanes, uint64_t done) {
    if (fetch_ahead) {
      const uint64_t end = std::min(first + kAhead + lanes, count);
      for (uint64_t i = first + kAhead; i < end; i++) {
        const float* row = weights + neuron_at(i) * input_dim;
        for (uint64_t j = 0; j < input_dim; j += kLine) {
          __builtin_prefetch(row + j);
        }
        __builtin_prefetch(row + input_dim - 1);
      }
    }
    fusedDotDenseLanes(x, rows, lanes, len, z);
    for (uint64_t k = 0; k < done; k++) {
      store(first + k, z[k]);
    }
  };
  forLaneGroups(count, fill, run);
}

// z[k] = fma(x, row[k], z[k]) over a row: one step of fusedDotSparse for
// many neurons at once, with its bits.
VELMORA_VECTOR_CLONES
void fusedAddScaledRow(float* z, const float* row, float x, uint64_t len) {
#pragma omp simd
  for (uint64_t k = 0; k < len; k++) {
    z[k] = std::fma(x, row[k], z[k]);
  }
}

// The sparse paths accumulate with fused multiply-adds (see FmaClones.h).
VELMORA_FMA_CLONES
float fusedDotSparse(const float* x, const uint32_t* ids, const float* row,
                     uint32_t len, float z) {
  for (uint32_t j = 0; j < len; j++) {
    z = std::fma(x[j], row[ids[j]], z);
  }
  return z;
}

std::vector<float> checkedLength(std::vector<float>&& values, uint64_t expected,
                                 const char* what) {
  if (values.size() != expected) {
    throw std::invalid_argument(std::string("Expected ") + what +
                                " of length " + std::to_string(expected) +
                                " in fully connected layer but found " +
                                std::to_string(values.size()) + ".");
  }
  return std::move(values);
}

}  // namespace

uint64_t FullyConnectedLayer::sparseDimFor(uint64_t dim, float sparsity) {
  return static_cast<uint64_t>(static_cast<float>(dim) * sparsity);
}

FullyConnectedLayer::FullyConnectedLayer(
    const FullyConnectedLayerConfig& config, uint64_t input_dim,
    bool disable_sparse_parameter_updates, bool use_bias)
    : _dim(config.dim),
      _input_dim(input_dim),
      _sparse_dim(sparseDimFor(config.dim, config.sparsity)),
      _sparsity(config.sparsity),
      _activation(config.activation),
      _biases(config.dim, 0.0f),
      _disable_sparse_parameter_updates(disable_sparse_parameter_updates),
      _use_bias(use_bias),
      _touched_inputs(input_dim, false),
      _touched_neurons(config.dim, false) {
  assignZerosOnHugePages(_weights,
                         checkedParameterCount(config.dim, input_dim));
  allocateRowLocks();

  Mt19937 gen(randomEngineDraw());
  NormalSampler normal(0.0f, 0.01f);
  for (float& w : _weights) {
    w = normal(gen);
  }
  if (_use_bias) {
    for (float& b : _biases) {
      b = normal(gen);
    }
  }

  if (_sparsity < 1.0f) {
    _neuron_index = config.sampling_config->getNeuronIndex(
        static_cast<uint32_t>(_dim), static_cast<uint32_t>(_input_dim));
    // A new layer's index is never frozen yet.
    _neuron_index->buildIndex(_weights, static_cast<uint32_t>(_dim),
                              /* use_new_seed= */ false);
  }
}

FullyConnectedLayer::FullyConnectedLayer(const ar::Archive& archive)
    : _dim(archive.getAs<uint64_t>("dim")),
      _input_dim(archive.getAs<uint64_t>("input_dim")),
      _sparse_dim(0),
      _sparsity(archive.getAs<float>("sparsity")),
      _activation(
          activationFunctionFromStr(archive.getAs<std::string>("activation"))),
      _disable_sparse_parameter_updates(
          archive.getAs<bool>("disable_sparse_parameter_updates")),
      _use_bias(archive.getAs<bool>("use_bias")) {
  checkLoadedSettings();
  _sparse_dim = sparseDimFor(_dim, _sparsity);
  // Saved lengths must agree with the dimensions every pass indexes by.
  _weights =
      checkedLength(archive.get("weights")->param().moveLoadedParameter(),
                    checkedParameterCount(_dim, _input_dim), "weights");
  _biases = checkedLength(archive.get("biases")->param().moveLoadedParameter(),
                          _dim, "biases");
  _index_frozen = archive.getAs<bool>("index_frozen");

  if (archive.contains("neuron_index")) {
    _neuron_index = NeuronIndex::fromArchive(*archive.get("neuron_index"));
    checkLoadedIndex();
  }
  // Any output narrower than dim is chosen by the index.
  if (!_neuron_index && (_sparsity < 1.0f || _sparse_dim < _dim)) {
    autotunedIndex(/* experimental_autotune= */ false);
  }
  _weight_optimizer =
      Optimizer::fromArchiveIfPresent(archive, "weight_optimizer");
  _bias_optimizer = Optimizer::fromArchiveIfPresent(archive, "bias_optimizer");
  allocateRowLocks();
  resetUpdateTrackers();
}

void FullyConnectedLayer::checkLoadedSettings() const {
  if (!(_sparsity > 0.0f && _sparsity <= 1.0f)) {
    throw std::invalid_argument(
        "Layer sparsity must be in the range (0.0, 1.0].");
  }
  // Dimensions bound every later allocation and index, so they are checked
  // before anything is sized by them.
  if (_dim == 0 || _input_dim == 0 ||
      _dim > std::numeric_limits<uint32_t>::max() ||
      _input_dim > std::numeric_limits<uint32_t>::max()) {
    throw std::invalid_argument("Invalid fully connected layer dimensions (" +
                                std::to_string(_dim) + ", " +
                                std::to_string(_input_dim) + ") in archive.");
  }
  // Hash tables are tuned to the sparsity: one that leaves no active neuron
  // can only come from damage and would size them without bound.
  if (sparseDimFor(_dim, _sparsity) == 0) {
    throw std::invalid_argument(
        "Layer sparsity " + floatText(_sparsity) +
        " leaves no active neuron among " + std::to_string(_dim) +
        " in archive.");
  }
}

void FullyConnectedLayer::checkLoadedIndex() const {
  // An index over another number of neurons would hand out ids past the
  // weight rows.
  if (_neuron_index && !_neuron_index->matchesDim(_dim)) {
    throw std::invalid_argument(
        "Neuron index in archive does not match the layer dimension " +
        std::to_string(_dim) + ".");
  }
}

void FullyConnectedLayer::save(ar::BinaryOutputArchive& archive) const {
  (void)archive;
  throw std::runtime_error(kLoadOnlyMessage);
}

void FullyConnectedLayer::load(ar::BinaryInputArchive& archive) {
  uint32_t activation;
  archive(_dim, _input_dim, _sparse_dim, _sparsity, activation);
  checkLoadedSettings();
  if (_sparse_dim > _dim) {
    throw std::invalid_argument("Sparse dim " + std::to_string(_sparse_dim) +
                                " above layer dim " + std::to_string(_dim) +
                                " in saved layer.");
  }
  _activation = activationFunctionFromCode(activation);
  archive(_weights, _biases);
  _weights = checkedLength(std::move(_weights),
                           checkedParameterCount(_dim, _input_dim), "weights");
  _biases = checkedLength(std::move(_biases), _dim, "biases");
  archive(_neuron_index);
  checkLoadedIndex();
  // Any output narrower than dim is chosen by the index.
  if (!_neuron_index && (_sparsity < 1.0f || _sparse_dim < _dim)) {
    throw std::invalid_argument("Sparse saved layer holds no neuron index.");
  }
  archive(_index_frozen, _disable_sparse_parameter_updates,
          _serialize_optimizer, _use_bias);
  if (_serialize_optimizer) {
    auto weight_state = AdamLegacyState::load(archive);
    auto bias_state = AdamLegacyState::load(archive);
    // A state marked absent leaves that parameter to a fresh optimizer.
    if (weight_state) {
      _weight_optimizer = Adam::fromMoments(*weight_state, _dim, _input_dim);
    }
    if (bias_state) {
      _bias_optimizer = Adam::fromMoments(*bias_state, _dim, 1);
    }
    _weight_gradients.assign(_weights.size(), 0.0f);
    _bias_gradients.assign(_biases.size(), 0.0f);
  }
  allocateRowLocks();
  resetUpdateTrackers();
}

void FullyConnectedLayer::allocateRowLocks() { _row_locks.reset(_dim); }

void FullyConnectedLayer::autotunedIndex(bool experimental_autotune) {
  auto config = DWTASamplingConfig::autotune(static_cast<uint32_t>(_dim),
                                             _sparsity, experimental_autotune);
  _neuron_index = config->getNeuronIndex(static_cast<uint32_t>(_dim),
                                         static_cast<uint32_t>(_input_dim));
}

// ---------------------------------------------------------------- forward

void FullyConnectedLayer::forward(const TovelVector& input, TovelVector& output,
                                  const TovelVector* labels,
                                  DeferredLabels* deferred) {
  bool input_dense = input.isDense();
  bool output_dense = output.isDense();
  _input_was_dense.store(input_dense, std::memory_order_relaxed);
  _output_was_dense.store(output_dense, std::memory_order_relaxed);
  if (output_dense) {
    if (input_dense) {
      forwardDenseDense(input, output);
    } else {
      forwardImpl<false, true>(input, output, labels, deferred);
    }
  } else {
    if (input_dense) {
      forwardImpl<true, false>(input, output, labels, deferred);
    } else {
      forwardImpl<false, false>(input, output, labels, deferred);
    }
  }
}

void FullyConnectedLayer::forwardDenseDense(const TovelVector& input,
                                            TovelVector& output) {
  using RowMajorMatrix =
      Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
  Eigen::Map<const RowMajorMatrix> weights(
      _weights.data(), static_cast<Eigen::Index>(_dim),
      static_cast<Eigen::Index>(_input_dim));
  Eigen::Map<const Eigen::VectorXf> in(input.activations,
                                       static_cast<Eigen::Index>(_input_dim));
  Eigen::Map<Eigen::VectorXf> out(output.activations,
                                  static_cast<Eigen::Index>(_dim));
  Eigen::Map<const Eigen::VectorXf> biases(_biases.data(),
                                           static_cast<Eigen::Index>(_dim));
  out.noalias() = weights * in;
  out += biases;
  activateDenseRow(output.activations);
}

void FullyConnectedLayer::activateDenseRow(float* values) const {
  if (_activation == ActivationFunction::Softmax) {
    softmaxInPlace(values, _dim, rowMax(values, _dim, values[0]));
  } else if (_activation == ActivationFunction::Sigmoid) {
    // The common output activation gets a loop without a switch per value.
    for (uint64_t i = 0; i < _dim; i++) {
      values[i] = activate(ActivationFunction::Sigmoid, values[i]);
    }
  } else if (_activation != ActivationFunction::Linear) {
    for (uint64_t i = 0; i < _dim; i++) {
      values[i] = activate(_activation, values[i]);
    }
  }
}

void FullyConnectedLayer::activateSparseInputRow(float* values) const {
  if (_activation != ActivationFunction::Softmax) {
    activateDenseRow(values);
    return;
  }
  // The shift of the sample path over sparse inputs starts at 0.
  softmaxInPlace(values, _dim, rowMax(values, _dim, 0.0f));
}

// ------------------------------------------------------------ whole batch
//
// The work is cut into tiles whose sizes depend only on the shapes, never on
// the number of threads, and each tile is one single-threaded product: every
// result is computed the same way whatever thread takes its tile.

namespace {

// Output neurons per tile: about 64 tiles across the layer, within bounds
// that keep each product efficient.
int64_t neuronBlock(int64_t dim) {
  int64_t block = ((dim + 63) / 64 + 15) / 16 * 16;
  return std::clamp<int64_t>(block, 64, 1024);
}

// Tiles over both neurons and samples, so that narrow layers still give
// every thread work; wide layers keep whole columns so that each weight block
// is packed once.
constexpr int64_t kTargetTiles = 64;
// Below this many multiply-adds a batch runs on the calling thread: waking a
// team costs more than it saves, and on a busy machine far more (a one-row
// prediction through the output layer is the common case).
constexpr int64_t kMinParallelWork = int64_t{1} << 18;
// Input gradients: tiles of this many samples and inputs.
constexpr int64_t kInputGradientRows = 64;
constexpr int64_t kInputGradientColumns = 128;
// An input without a slot in the batch's gathered columns.
constexpr uint32_t kNoSlot = std::numeric_limits<uint32_t>::max();

// Dense vectors of one length lying back to back form one row-major matrix.
bool denseRowsInOneBlock(const Tensor& tensor, uint64_t dim, bool gradients) {
  const float* base =
      gradients ? tensor.gradientsPtr() : tensor.activationsPtr();
  if (base == nullptr) {
    return false;
  }
  for (size_t i = 0; i < tensor.batchSize(); i++) {
    const TovelVector& vec = tensor.getVector(i);
    const float* values = gradients ? vec.gradients : vec.activations;
    if (!vec.isDense() || vec.len != dim || values != base + i * dim) {
      return false;
    }
  }
  return true;
}

// Sparse input vectors that take no gradients: the first layer of a network
// over sparse features.
bool sparseInputsWithoutGradients(const Tensor& input) {
  for (size_t i = 0; i < input.batchSize(); i++) {
    const TovelVector& vec = input.getVector(i);
    if (vec.isDense() || vec.hasGradients()) {
      return false;
    }
  }
  return input.batchSize() > 0;
}

}  // namespace

bool FullyConnectedLayer::computesWholeBatch(const Tensor& input,
                                             const Tensor& output) const {
  size_t batch_size = input.batchSize();
  if (batch_size == 0 || output.batchSize() != batch_size ||
      !denseRowsInOneBlock(output, _dim, /* gradients= */ false) ||
      (output.gradientsPtr() != nullptr &&
       !denseRowsInOneBlock(output, _dim, /* gradients= */ true))) {
    return false;
  }
  if (sparseInputsWithoutGradients(input)) {
    return true;
  }
  if (input.getVector(0).hasGradients()) {
    return denseRowsInOneBlock(input, _input_dim, /* gradients= */ false) &&
           denseRowsInOneBlock(input, _input_dim, /* gradients= */ true);
  }
  for (size_t i = 0; i < batch_size; i++) {
    const TovelVector& vec = input.getVector(i);
    if (!vec.isDense() || vec.len != _input_dim) {
      return false;
    }
  }
  return true;
}

const float* FullyConnectedLayer::batchInputRows(const Tensor& input) {
  if (denseRowsInOneBlock(input, _input_dim, /* gradients= */ false)) {
    return input.activationsPtr();
  }
  size_t batch_size = input.batchSize();
  _batch_input.resize(batch_size * _input_dim);
  for (size_t i = 0; i < batch_size; i++) {
    const float* row = input.getVector(i).activations;
    std::copy(row, row + _input_dim, _batch_input.data() + i * _input_dim);
  }
  return _batch_input.data();
}

void FullyConnectedLayer::forwardBatch(const Tensor& input, Tensor& output) {
  if (sparseInputsWithoutGradients(input)) {
    forwardSparseInputBatch(input, output);
    return;
  }
  _input_was_dense.store(true, std::memory_order_relaxed);
  _output_was_dense.store(true, std::memory_order_relaxed);
  const auto rows = static_cast<int64_t>(input.batchSize());
  const auto dim = static_cast<int64_t>(_dim);
  const auto in = static_cast<int64_t>(_input_dim);
  const float* x = batchInputRows(input);
  float* z = output.getVector(0).activations;

  // The inputs are packed once for every tile; sample tiles start on whole
  // panels.
  const int64_t panel = gemm::panelRows();
  const int64_t panels = (rows + panel - 1) / panel;
  _packed_input.resize(static_cast<size_t>(gemm::packedSize(rows, in)));
  float* packed = _packed_input.data();
  const int64_t block = neuronBlock(dim);
  const int64_t neuron_tiles = (dim + block - 1) / block;
  const int64_t sample_tiles = std::max<int64_t>(
      1, std::min((rows + 63) / 64,
                  (kTargetTiles + neuron_tiles - 1) / neuron_tiles));
  const int64_t sample_block =
      (panels + sample_tiles - 1) / sample_tiles * panel;
  const bool parallel = rows * dim * in >= kMinParallelWork;
  // One team for the packing, the products and then the activations.
#pragma omp parallel if (parallel)
  {
#pragma omp for schedule(static)
    for (int64_t p = 0; p < panels; p++) {
      const int64_t r0 = p * panel;
      gemm::packRows(x + r0 * in, std::min(panel, rows - r0), in, in,
                     packed + r0 * in);
    }
#pragma omp for schedule(dynamic)
    for (int64_t tile = 0; tile < neuron_tiles * sample_tiles; tile++) {
      int64_t n0 = (tile % neuron_tiles) * block;
      int64_t count = std::min(block, dim - n0);
      int64_t r0 = (tile / neuron_tiles) * sample_block;
      int64_t tile_rows = std::min(sample_block, rows - r0);
      if (tile_rows <= 0) {
        continue;
      }
      gemm::biasPlusABt(packed + r0 * in, _weights.data() + n0 * in,
                        _biases.data() + n0, z + r0 * dim + n0, tile_rows,
                        count, in, in, dim);
    }
#pragma omp for schedule(static)
    for (int64_t r = 0; r < rows; r++) {
      activateDenseRow(z + r * dim);
    }
  }
}

float* FullyConnectedLayer::batchColumns(uint64_t count) {
  if (_batch_columns_capacity < count) {
    // A quarter more, so that a batch using a few more inputs than the
    // largest so far finds room.
    const uint64_t capacity = count + count / 4;
    _batch_columns.reset();
    _batch_columns = allocateZeroed(capacity * sizeof(float));
    _batch_columns_capacity = capacity;
  }
  return static_cast<float*>(_batch_columns.get());
}

void FullyConnectedLayer::collectBatchInputs(const Tensor& input) {
  _input_slots.resize(_input_dim, kNoSlot);
  _slot_inputs.clear();
  for (size_t r = 0; r < input.batchSize(); r++) {
    const TovelVector& vec = input.getVector(r);
    for (uint32_t j = 0; j < vec.len; j++) {
      uint32_t id = vec.active_neurons[j];
      if (_input_slots[id] == kNoSlot) {
        _input_slots[id] = 0;
        _slot_inputs.push_back(id);
      }
    }
  }
  // Slots in ascending input order, so that neighbouring slots share the
  // cache lines of every weight row: a scan when the batch uses a fair share
  // of the inputs, else a sort.
  if (_input_dim <= 16 * _slot_inputs.size()) {
    uint32_t slot = 0;
    for (uint64_t id = 0; id < _input_dim; id++) {
      if (_input_slots[id] != kNoSlot) {
        _slot_inputs[slot] = static_cast<uint32_t>(id);
        _input_slots[id] = slot++;
      }
    }
  } else {
    std::sort(_slot_inputs.begin(), _slot_inputs.end());
    for (uint32_t slot = 0; slot < _slot_inputs.size(); slot++) {
      _input_slots[_slot_inputs[slot]] = slot;
    }
  }
}

namespace {

// Slots per block of the gathered columns: a block's rows stay in the cache
// while every weight row is read once over the block's inputs.
constexpr int64_t kSlotBlock = 64;

// rows[s * dim + n] = matrix[n * stride + ids[s]] for the block's slots, or
// back when `to_matrix`. Sixteen neurons at a time, so that each slot's row
// is written a cache line at once: a slot's whole row at once would step
// through memory by `dim` floats, a stride the cache keeps in few sets. The
// sixteen matrix rows are read as sixteen streams too many for the hardware
// to follow, so each new cache line of the columns is asked for a few slots
// ahead of its use.
template <bool TO_MATRIX>
void copyColumns(float* matrix, uint64_t stride, uint64_t dim,
                 const uint32_t* ids, uint64_t count, float* rows) {
  constexpr uint64_t kLine = 16;
  constexpr uint64_t kAhead = 16;
  for (uint64_t n0 = 0; n0 < dim; n0 += kLine) {
    const uint64_t lanes = std::min(kLine, dim - n0);
    float* first = matrix + n0 * stride;
    for (uint64_t p = 0; p < count + kAhead; p++) {
      if (p < count && (p == 0 || ids[p] / kLine != ids[p - 1] / kLine)) {
        for (uint64_t k = 0; k < lanes; k++) {
          __builtin_prefetch(first + ids[p] + k * stride, TO_MATRIX ? 1 : 0);
        }
      }
      if (p < kAhead) {
        continue;
      }
      const uint64_t s = p - kAhead;
      float* column = first + ids[s];
      float* row = rows + s * dim + n0;
      for (uint64_t k = 0; k < lanes; k++) {
        if constexpr (TO_MATRIX) {
          column[k * stride] = row[k];
        } else {
          row[k] = column[k * stride];
        }
      }
    }
  }
}

void copyColumnBlock(float* matrix, uint64_t stride, uint64_t dim,
                     const uint32_t* ids, uint64_t count, float* rows,
                     bool to_matrix) {
  if (to_matrix) {
    copyColumns<true>(matrix, stride, dim, ids, count, rows);
  } else {
    copyColumns<false>(matrix, stride, dim, ids, count, rows);
  }
}

}  // namespace

// Sample by sample, each neuron gathers its weights at the sample's
// features, one cache line per weight. Here the columns of the features the
// batch uses are gathered once into rows, and each sample adds x_j times its
// features' rows over every neuron at once. Each neuron still takes the
// sample's features in their order, one fused multiply-add each, from its
// bias: the per-sample bits.
void FullyConnectedLayer::forwardSparseInputBatch(const Tensor& input,
                                                  Tensor& output) {
  _input_was_dense.store(false, std::memory_order_relaxed);
  _output_was_dense.store(true, std::memory_order_relaxed);
  const auto rows = static_cast<int64_t>(input.batchSize());
  const uint64_t dim = _dim;

  collectBatchInputs(input);
  for (uint32_t id : _slot_inputs) {
    _touched_inputs[id] = true;
  }
  const auto slots = static_cast<int64_t>(_slot_inputs.size());
  float* columns = batchColumns(_slot_inputs.size() * dim);
  const uint32_t* slot_inputs = _slot_inputs.data();
  const uint32_t* input_slots = _input_slots.data();
  float* z = output.getVector(0).activations;
  const bool parallel = rows > 1;
#pragma omp parallel if (parallel)
  {
#pragma omp for schedule(static)
    for (int64_t s0 = 0; s0 < slots; s0 += kSlotBlock) {
      copyColumnBlock(_weights.data(), _input_dim, dim, slot_inputs + s0,
                      static_cast<uint64_t>(std::min(kSlotBlock, slots - s0)),
                      columns + s0 * dim, /* to_matrix= */ false);
    }
#pragma omp for schedule(static)
    for (int64_t r = 0; r < rows; r++) {
      const TovelVector& vec = input.getVector(r);
      float* values = z + r * dim;
      std::copy(_biases.begin(), _biases.end(), values);
      for (uint32_t j = 0; j < vec.len; j++) {
        fusedAddScaledRow(values,
                          columns + input_slots[vec.active_neurons[j]] * dim,
                          vec.activations[j], dim);
      }
      activateSparseInputRow(values);
    }
  }
  for (uint32_t id : _slot_inputs) {
    _input_slots[id] = kNoSlot;
  }
}

bool FullyConnectedLayer::hasActivationFactor() const {
  // The other activations' factor is 1.
  return _activation == ActivationFunction::ReLU ||
         _activation == ActivationFunction::Tanh;
}

void FullyConnectedLayer::rowThroughActivation(const float* y, float* g) const {
  for (uint64_t k = 0; k < _dim; k++) {
    g[k] *= activationBackwardFactor(_activation, y[k]);
  }
}

void FullyConnectedLayer::gradientsThroughActivation(const float* y, float* g,
                                                     int64_t rows) const {
  if (!hasActivationFactor()) {
    return;
  }
  const auto dim = static_cast<int64_t>(_dim);
#pragma omp parallel for schedule(static) if (rows > 1)
  for (int64_t r = 0; r < rows; r++) {
    rowThroughActivation(y + r * dim, g + r * dim);
  }
}

void FullyConnectedLayer::backpropagateBatch(Tensor& input, Tensor& output) {
  if (sparseInputsWithoutGradients(input)) {
    backpropagateSparseInputBatch(input, output);
    return;
  }
  const auto rows = static_cast<int64_t>(input.batchSize());
  const auto dim = static_cast<int64_t>(_dim);
  const auto in = static_cast<int64_t>(_input_dim);
  const float* x = batchInputRows(input);
  const float* y = output.getVector(0).activations;
  float* g = output.getVector(0).gradients;

  gradientsThroughActivation(y, g, rows);

  // One team takes two kinds of tiles: blocks of neurons for the weight and
  // bias gradients, and blocks of (samples, inputs) for the input gradients,
  // each summing over every neuron straight into its block.
  const int64_t block = neuronBlock(dim);
  const int64_t neuron_tiles = (dim + block - 1) / block;
  float* input_grads = input.getVector(0).gradients;
  const int64_t input_block =
      in > kInputGradientColumns ? kInputGradientColumns : in;
  const int64_t input_col_tiles = (in + input_block - 1) / input_block;
  const int64_t input_row_tiles =
      input_grads == nullptr
          ? 0
          : (rows + kInputGradientRows - 1) / kInputGradientRows;
  const int64_t tiles = neuron_tiles + input_row_tiles * input_col_tiles;
#pragma omp parallel for schedule(dynamic)
  for (int64_t tile = 0; tile < tiles; tile++) {
    if (tile >= neuron_tiles) {
      int64_t t = tile - neuron_tiles;
      int64_t r0 = (t / input_col_tiles) * kInputGradientRows;
      int64_t c0 = (t % input_col_tiles) * input_block;
      gemm::addAB(g + r0 * dim, _weights.data() + c0,
                  input_grads + r0 * in + c0,
                  std::min(kInputGradientRows, rows - r0),
                  std::min(input_block, in - c0), dim, dim, in, in);
      continue;
    }
    int64_t n0 = tile * block;
    int64_t count = std::min(block, dim - n0);
    float* block_grads = _weight_gradients.data() + n0 * in;
    gemm::addAtB(g + n0, x, block_grads, count, in, rows, dim, in, in);
    _weight_gradient_bound.note(largestMagnitudeBits(block_grads, count * in));
    addColumnSums(_bias_gradients.data() + n0, g + n0, rows, dim, count);
  }
}

// Sample by sample, every sample of a batch adds into every weight row at
// its features, so the samples' threads would queue on the row locks and
// every add lands on its own cache line. Here the (sample, feature) pairs are
// sorted by feature, stable in sample order; each thread takes blocks of
// whole features, gathers their weight-gradient columns into rows, adds each
// feature's samples into its row over every neuron at once and puts them
// back. Every
// weight gradient takes the same products in the same order as one thread
// running the samples in turn: its bits, with no locks.
void FullyConnectedLayer::backpropagateSparseInputBatch(const Tensor& input,
                                                        Tensor& output) {
  const auto rows = static_cast<int64_t>(input.batchSize());
  const uint64_t dim = _dim;
  const float* y = output.getVector(0).activations;
  float* g = output.getVector(0).gradients;

  collectBatchInputs(input);
  const uint64_t slots = _slot_inputs.size();
  uint64_t pairs = 0;
  for (int64_t r = 0; r < rows; r++) {
    pairs += input.getVector(r).len;
  }
  _slot_pair_rows.resize(pairs);
  _slot_pair_values.resize(pairs);
  const int team = rows > 1 ? omp_get_max_threads() : 1;
  _slot_grouping.reserve(slots, team);
  const uint64_t* offsets = _slot_grouping.offsets();

  float* columns = batchColumns(slots * dim);
  float* weight_grads = _weight_gradients.data();
  const bool through_activation = hasActivationFactor();
  // One cache line of each sample's gradients per block.
  constexpr uint64_t kBiasBlock = 16;
  const auto bias_blocks =
      static_cast<int64_t>((dim + kBiasBlock - 1) / kBiasBlock);
#pragma omp parallel num_threads(team)
  {
    _slot_grouping.group(
        static_cast<uint64_t>(rows),
        [&](uint64_t r) { return input.getVector(r).len; },
        [&](uint64_t r, uint64_t j) {
          return _input_slots[input.getVector(r).active_neurons[j]];
        },
        [&](uint64_t at, uint64_t r, uint64_t j) {
          _slot_pair_rows[at] = static_cast<uint32_t>(r);
          _slot_pair_values[at] = input.getVector(r).activations[j];
        });
    if (through_activation) {
#pragma omp for schedule(static)
      for (int64_t r = 0; r < rows; r++) {
        rowThroughActivation(y + r * dim, g + r * dim);
      }
    }
#pragma omp for schedule(dynamic) nowait
    for (int64_t s0 = 0; s0 < static_cast<int64_t>(slots); s0 += kSlotBlock) {
      const auto block = static_cast<uint64_t>(
          std::min<int64_t>(kSlotBlock, static_cast<int64_t>(slots) - s0));
      float* block_rows = columns + s0 * dim;
      copyColumnBlock(weight_grads, _input_dim, dim, _slot_inputs.data() + s0,
                      block, block_rows, /* to_matrix= */ false);
      for (uint64_t s = s0; s < s0 + block; s++) {
        float* column = columns + s * dim;
        for (uint64_t p = offsets[s]; p < offsets[s + 1]; p++) {
          addScaledRow(column, g + _slot_pair_rows[p] * dim,
                       _slot_pair_values[p], static_cast<uint32_t>(dim));
        }
      }
      _weight_gradient_bound.note(largestMagnitudeBits(block_rows, block * dim));
      copyColumnBlock(weight_grads, _input_dim, dim, _slot_inputs.data() + s0,
                      block, block_rows, /* to_matrix= */ true);
    }
#pragma omp for schedule(static)
    for (int64_t b = 0; b < bias_blocks; b++) {
      const uint64_t n0 = b * kBiasBlock;
      const uint64_t count = std::min(kBiasBlock, dim - n0);
      addColumnSums(_bias_gradients.data() + n0, g + n0, rows, dim, count);
    }
  }
  for (uint32_t id : _slot_inputs) {
    _input_slots[id] = kNoSlot;
  }
}

template <bool INPUT_DENSE, bool OUTPUT_DENSE>
void FullyConnectedLayer::forwardImpl(const TovelVector& input,
                                      TovelVector& output,
                                      const TovelVector* labels,
                                      DeferredLabels* deferred) {
  if constexpr (!OUTPUT_DENSE) {
    if (deferred != nullptr) {
      _neuron_index->queryDeferringInserts(input, output, labels, *deferred);
    } else {
      _neuron_index->query(input, output, labels);
    }
  }
  outputsOfActive<INPUT_DENSE, OUTPUT_DENSE>(input, output);
}

void FullyConnectedLayer::forwardChunks(const TovelVector& input,
                                        TovelVector& output, uint64_t count) {
  if (count == 0) {
    return;
  }
  const uint64_t in_chunk = input.len / count;
  const uint64_t out_chunk = output.len / count;
  if (!input.isDense() || output.isDense() || !_neuron_index) {
    for (uint64_t i = 0; i < count; i++) {
      TovelVector out = output.viewChunk(i, out_chunk);
      forward(input.viewChunk(i, in_chunk), out, nullptr);
    }
    return;
  }
  _input_was_dense.store(true, std::memory_order_relaxed);
  _output_was_dense.store(false, std::memory_order_relaxed);
  _neuron_index->queryChunks(input, output, count);
  for (uint64_t i = 0; i < count; i++) {
    TovelVector out = output.viewChunk(i, out_chunk);
    outputsOfActive<true, false>(input.viewChunk(i, in_chunk), out);
  }
}

template <bool INPUT_DENSE, bool OUTPUT_DENSE>
void FullyConnectedLayer::outputsOfActive(const TovelVector& input,
                                          TovelVector& output) {
  uint64_t count = OUTPUT_DENSE ? _dim : _sparse_dim;
  if constexpr (!OUTPUT_DENSE) {
    for (uint64_t i = 0; i < count; i++) {
      atomicSetBit(_touched_neurons, output.active_neurons[i]);
    }
  }
  if constexpr (!INPUT_DENSE) {
    for (uint32_t j = 0; j < input.len; j++) {
      atomicSetBit(_touched_inputs, input.active_neurons[j]);
    }
  }

  const float* x = input.activations;
  // The softmax shift starts at 0, not at the first z as on the dense path,
  // on purpose. With + 1e-7 in the denominator the shift is not neutral: when
  // every computed z is negative the values stay e^z, so a sample whose
  // sampled neurons all score low keeps small outputs instead of being
  // normalised as if one of them were certain. Trained models and their
  // saved outputs depend on it.
  float max_z = 0.0f;
  // Softmax keeps raw z and the running shift until every neuron is known.
  auto store = [&](uint64_t i, float z) {
    if (_activation == ActivationFunction::Softmax) {
      max_z = std::max(max_z, z);
      output.activations[i] = z;
    } else {
      output.activations[i] = activate(_activation, z);
    }
  };
  if constexpr (INPUT_DENSE) {
    denseDotsByEights(
        x, input.len, count, _weights.data(), _input_dim, _biases.data(),
        [&](uint64_t i) { return output.activeNeuronAtIndex<OUTPUT_DENSE>(i); },
        store);
  } else {
    for (uint64_t i = 0; i < count; i++) {
      uint64_t n = output.activeNeuronAtIndex<OUTPUT_DENSE>(i);
      const float* row = _weights.data() + n * _input_dim;
      store(i, fusedDotSparse(x, input.active_neurons, row, input.len,
                              _biases[n]));
    }
  }
  if (_activation == ActivationFunction::Softmax) {
    softmaxInPlace(output.activations, count, max_z);
  }
}

void FullyConnectedLayer::activateSampledRow(float* values,
                                             uint64_t count) const {
  if (_activation == ActivationFunction::Softmax) {
    // The shift starts at 0, as in forwardImpl.
    float max_z = 0.0f;
    for (uint64_t i = 0; i < count; i++) {
      max_z = std::max(max_z, values[i]);
    }
    softmaxInPlace(values, count, max_z);
  } else {
    for (uint64_t i = 0; i < count; i++) {
      values[i] = activate(_activation, values[i]);
    }
  }
}

// --------------------------------------------------------------- backward

void FullyConnectedLayer::backpropagate(TovelVector& input,
                                        TovelVector& output) {
  backpropagateDispatch<true>(input, output, input.gradients);
}

void FullyConnectedLayer::backpropagateInputLayer(const TovelVector& input,
                                                  TovelVector& output) {
  backpropagateDispatch<false>(input, output, nullptr);
}

template <bool INPUT_GRADIENTS>
void FullyConnectedLayer::backpropagateDispatch(const TovelVector& input,
                                                TovelVector& output,
                                                float* input_gradients) {
  bool input_dense = input.isDense();
  if (output.isDense()) {
    if (input_dense) {
      backpropagateImpl<true, true, INPUT_GRADIENTS>(input, output,
                                                     input_gradients);
    } else {
      backpropagateImpl<false, true, INPUT_GRADIENTS>(input, output,
                                                      input_gradients);
    }
  } else {
    if (input_dense) {
      backpropagateImpl<true, false, INPUT_GRADIENTS>(input, output,
                                                      input_gradients);
    } else {
      backpropagateImpl<false, false, INPUT_GRADIENTS>(input, output,
                                                       input_gradients);
    }
  }
}

// Shared gradients: samples running in parallel add into the same weight
// rows. Each output neuron's gradient row (and its bias gradient) is guarded
// by one spin lock, taken once per (sample, neuron) and held for a contiguous
// add over the sample's input positions. That is one atomic exchange per row
// instead of one atomic add per weight, needs no per-thread copies of the
// (possibly huge) gradient matrix, and loses nothing. Threads start their
// rows at different offsets so that dense outputs do not convoy on the same
// locks. The input gradients belong to the sample alone and are summed over
// neurons in their natural order, outside the locks.
template <bool INPUT_DENSE, bool OUTPUT_DENSE, bool INPUT_GRADIENTS>
void FullyConnectedLayer::sampleGradients(const TovelVector& input,
                                          TovelVector& output,
                                          float* input_gradients) {
  uint64_t count = OUTPUT_DENSE ? _dim : _sparse_dim;
  const uint32_t len = input.len;
  // Sampled rows lie at random places in a matrix far larger than the
  // caches: each is asked for a few neurons ahead of its use.
  constexpr uint64_t kAhead = 4;
  for (uint64_t i = 0; i < count; i++) {
    float g = output.gradients[i] *
              activationBackwardFactor(_activation, output.activations[i]);
    output.gradients[i] = g;
    if constexpr (INPUT_GRADIENTS && INPUT_DENSE && !OUTPUT_DENSE) {
      if (i + kAhead < count) {
        const char* ahead = reinterpret_cast<const char*>(
            _weights.data() + output.active_neurons[i + kAhead] * _input_dim);
        for (uint64_t at = 0; at < len * sizeof(float); at += 64) {
          __builtin_prefetch(ahead + at);
        }
      }
    }
    if constexpr (INPUT_GRADIENTS) {
      if (g == 0.0f) {
        continue;
      }
      uint64_t n = output.activeNeuronAtIndex<OUTPUT_DENSE>(i);
      const float* row = _weights.data() + n * _input_dim;
      if constexpr (INPUT_DENSE) {
        addScaledRow(input_gradients, row, g, len);
      } else {
        for (uint32_t j = 0; j < len; j++) {
          input_gradients[j] += row[input.active_neurons[j]] * g;
        }
      }
    }
  }
}

template <bool INPUT_DENSE, bool OUTPUT_DENSE, bool INPUT_GRADIENTS>
void FullyConnectedLayer::backpropagateImpl(const TovelVector& input,
                                            TovelVector& output,
                                            float* input_gradients) {
  sampleGradients<INPUT_DENSE, OUTPUT_DENSE, INPUT_GRADIENTS>(input, output,
                                                              input_gradients);
  uint64_t count = OUTPUT_DENSE ? _dim : _sparse_dim;
  const float* x = input.activations;
  const uint32_t len = input.len;
  if (count == 0) {
    return;
  }
  uint64_t start = 0;
  int threads = omp_get_num_threads();
  if (threads > 1) {
    start = count * static_cast<uint64_t>(omp_get_thread_num()) /
            static_cast<uint64_t>(threads);
  }
  // Other samples' threads write the same rows, so what this sample adds is
  // bounded rather than read back: at most sum |g| times the largest |x|,
  // or the sum of |x| where an input may repeat.
  const double input_size = inputSize<INPUT_DENSE>(x, len);
  double gradient_sum = 0.0;
  for (uint64_t step = 0; step < count; step++) {
    uint64_t i = start + step;
    if (i >= count) {
      i -= count;
    }
    float g = output.gradients[i];
    if (g == 0.0f) {
      continue;
    }
    gradient_sum += std::fabs(static_cast<double>(g));
    uint64_t n = output.activeNeuronAtIndex<OUTPUT_DENSE>(i);
    float* grad_row = _weight_gradients.data() + n * _input_dim;
    _row_locks.lock(n);
    if constexpr (INPUT_DENSE) {
      addScaledRow(grad_row, x, g, len);
    } else {
      addScaledScatter(grad_row, input.active_neurons, x, g, len);
    }
    _bias_gradients[n] += g;
    _row_locks.unlock(n);
  }
  if (gradient_sum != 0.0) {
    _weight_gradient_bound.add(gradient_sum * input_size);
  }
}

// Dense inputs of input_dim and sampled outputs of sparse_dim.
bool FullyConnectedLayer::sampledShapes(const Tensor& input,
                                        const Tensor& output) const {
  size_t batch_size = input.batchSize();
  if (batch_size == 0 || output.batchSize() != batch_size || _sparse_dim == 0) {
    return false;
  }
  for (size_t i = 0; i < batch_size; i++) {
    const TovelVector& in = input.getVector(i);
    const TovelVector& out = output.getVector(i);
    if (!in.isDense() || in.len != _input_dim || out.isDense() ||
        out.len != _sparse_dim) {
      return false;
    }
  }
  return true;
}

bool FullyConnectedLayer::forwardsSampledBatch(const Tensor& input,
                                               const Tensor& output) const {
  return _neuron_index != nullptr && sampledShapes(input, output);
}

bool FullyConnectedLayer::backpropagatesSampledBatch(
    const Tensor& input, const Tensor& output) const {
  if (output.gradientsPtr() == nullptr || !sampledShapes(input, output)) {
    return false;
  }
  for (size_t i = 0; i < output.batchSize(); i++) {
    if (!output.getVector(i).hasGradients()) {
      return false;
    }
  }
  return true;
}

void FullyConnectedLayer::reservePairs(uint64_t rows, int team) {
  _neuron_grouping.reserve(_dim, team);
  const uint64_t pairs = rows * _sparse_dim;
  growOnHugePages(_pair_samples, pairs);
  growOnHugePages(_pair_positions, pairs);
  growOnHugePages(_pair_gradients, pairs);
  growOnHugePages(_pair_neurons, pairs);
  growOnHugePages(_pair_places, pairs);
}

void FullyConnectedLayer::groupPairsByNeuron(uint64_t rows,
                                             const Tensor* gradients) {
  const uint64_t count = _sparse_dim;
  const uint32_t* neurons = _pair_neurons.data();
  _neuron_grouping.group(
      rows, [count](uint64_t) { return count; },
      [neurons, count](uint64_t r, uint64_t i) {
        return neurons[r * count + i];
      },
      [&](uint64_t at, uint64_t r, uint64_t i) {
        _pair_samples[at] = static_cast<uint32_t>(r);
        _pair_positions[at] = static_cast<uint32_t>(i);
        _pair_places[r * count + i] = at;
        if (gradients != nullptr) {
          _pair_gradients[at] = gradients->getVector(r).gradients[i];
        }
      });
}

void FullyConnectedLayer::forwardSampledBatch(const Tensor& input,
                                              Tensor& output,
                                              const Tensor* labels) {
  const auto rows = static_cast<int64_t>(input.batchSize());
  const uint64_t count = _sparse_dim;
  _input_was_dense.store(true, std::memory_order_relaxed);
  _output_was_dense.store(false, std::memory_order_relaxed);
  const int team = rows > 1 ? omp_get_max_threads() : 1;
  reservePairs(static_cast<uint64_t>(rows), team);
  _grouped_rows = 0;
  _neuron_groups.store(0, std::memory_order_relaxed);
  reserveDeferredLabels(static_cast<uint64_t>(rows));
  ParallelExceptions errors;
  // One parallel region: waking the team costs more than the steps between
  // its barriers.
#pragma omp parallel num_threads(team)
  {
#pragma omp for schedule(static)
    for (int64_t r = 0; r < rows; r++) {
      errors.run(r, [&] {
        TovelVector& out = output.getVector(r);
        _neuron_index->queryDeferringInserts(
            input.getVector(r), out, labels ? &labels->getVector(r) : nullptr,
            _deferred_labels[r]);
        for (uint64_t i = 0; i < count; i++) {
          atomicSetBit(_touched_neurons, out.active_neurons[i]);
        }
        std::copy(out.active_neurons, out.active_neurons + count,
                  _pair_neurons.data() + r * count);
      });
    }
    // After the loop's barrier every thread sees the same answer.
    if (!errors.failed()) {
      computeSampledOutputs(input, output);
    }
  }
  insertDeferredLabels(static_cast<uint64_t>(rows));
  errors.rethrow();
  _grouped_rows = static_cast<uint64_t>(rows);
}

void FullyConnectedLayer::forwardEachSample(const Tensor& input,
                                            Tensor& output,
                                            const Tensor* labels) {
  const auto rows = static_cast<int64_t>(input.batchSize());
  _grouped_rows = 0;
  reserveDeferredLabels(static_cast<uint64_t>(rows));
  ParallelExceptions errors;
#pragma omp parallel for schedule(static) if (rows > 1)
  for (int64_t r = 0; r < rows; r++) {
    errors.run(r, [&] {
      forward(input.getVector(r), output.getVector(r),
              labels ? &labels->getVector(r) : nullptr, &_deferred_labels[r]);
    });
  }
  insertDeferredLabels(static_cast<uint64_t>(rows));
  errors.rethrow();
}

void FullyConnectedLayer::reserveDeferredLabels(uint64_t rows) {
  if (_deferred_labels.size() < rows) {
    _deferred_labels.resize(rows);
  }
}

void FullyConnectedLayer::insertDeferredLabels(uint64_t rows) {
  bool any = false;
  for (uint64_t r = 0; r < rows; r++) {
    any = any || !_deferred_labels[r].labels.empty();
  }
  if (!any) {
    return;
  }
  _neuron_index->insertDeferred(_deferred_labels.data(), rows);
  for (uint64_t r = 0; r < rows; r++) {
    _deferred_labels[r].labels.clear();
  }
}

// Each z is the per-sample pass's chain of fused multiply-adds (fma(a, b, z)
// = fma(b, a, z)), so its bits, whichever way the pairs are grouped: neuron
// by neuron, so that each sampled weight row is read once for all the samples
// that chose it, or sample by sample, eight of its neurons at once. Eight
// chains cost what one does, so the grouping with fewer groups of eight wins:
// when most neurons are chosen by one sample, the neuron groups are mostly
// padding. Called by every thread of a parallel region.
void FullyConnectedLayer::computeSampledOutputs(const Tensor& input,
                                                Tensor& output) {
  const auto rows = static_cast<int64_t>(input.batchSize());
  const auto dim = static_cast<int64_t>(_dim);
  const auto len = static_cast<uint32_t>(_input_dim);
  const uint64_t count = _sparse_dim;
  groupPairsByNeuron(static_cast<uint64_t>(rows), nullptr);
  const uint64_t* offsets = _neuron_grouping.offsets();
  uint64_t groups = 0;
#pragma omp for schedule(static) nowait
  for (int64_t n = 0; n < dim; n++) {
    groups += (offsets[n + 1] - offsets[n] + kLaneGroup - 1) / kLaneGroup;
  }
  _neuron_groups.fetch_add(groups, std::memory_order_relaxed);
#pragma omp barrier
  const uint64_t sample_groups =
      static_cast<uint64_t>(rows) * ((count + kLaneGroup - 1) / kLaneGroup);
  const bool by_sample =
      sample_groups < _neuron_groups.load(std::memory_order_relaxed);
  if (by_sample) {
#pragma omp for schedule(dynamic, 4)
    for (int64_t r = 0; r < rows; r++) {
      const float* x = input.getVector(r).activations;
      TovelVector& out = output.getVector(r);
      denseDotsByEights(
          x, len, count, _weights.data(), _input_dim, _biases.data(),
          [&](uint64_t i) { return out.active_neurons[i]; },
          [&](uint64_t i, float z) { out.activations[i] = z; });
      activateSampledRow(out.activations, count);
    }
    return;
  }
#pragma omp for schedule(dynamic, 64)
  for (int64_t n = 0; n < dim; n++) {
    const float* row = _weights.data() + n * _input_dim;
    const float bias = _biases[n];
    const uint64_t base = offsets[n];
    const float* xs[2 * kLaneGroup];
    float z[2 * kLaneGroup];
    forLaneGroups(
        offsets[n + 1] - base,
        [&](uint64_t lane, uint64_t i) {
          xs[lane] = input.getVector(_pair_samples[base + i]).activations;
          z[lane] = bias;
        },
        [&](uint64_t first, uint64_t lanes, uint64_t done) {
          fusedDotDenseLanes(row, xs, lanes, len, z);
          for (uint64_t k = 0; k < done; k++) {
            const uint64_t p = base + first + k;
            output.getVector(_pair_samples[p]).activations[_pair_positions[p]] =
                z[k];
          }
        });
  }
#pragma omp for schedule(static)
  for (int64_t r = 0; r < rows; r++) {
    activateSampledRow(output.getVector(r).activations, _sparse_dim);
  }
}

namespace {

// grad_row += x * g at the input's positions.
template <bool INPUT_DENSE>
inline void addInputRow(float* grad_row, const TovelVector& x, float g) {
  if constexpr (INPUT_DENSE) {
    addScaledRow(grad_row, x.activations, g, x.len);
  } else {
    addScaledScatter(grad_row, x.active_neurons, x.activations, g, x.len);
  }
}

}  // namespace

void FullyConnectedLayer::backpropagateSampledBatch(Tensor& input,
                                                    Tensor& output) {
  backpropagateByNeuronImpl<true, false>(input, output);
}

bool FullyConnectedLayer::backpropagatesByNeuron(const Tensor& input,
                                                 const Tensor& output) const {
  const size_t batch_size = input.batchSize();
  if (batch_size == 0 || output.batchSize() != batch_size) {
    return false;
  }
  const bool input_dense = input.getVector(0).isDense();
  const bool output_dense = output.getVector(0).isDense();
  const uint64_t count = output_dense ? _dim : _sparse_dim;
  for (size_t i = 0; i < batch_size; i++) {
    const TovelVector& in = input.getVector(i);
    const TovelVector& out = output.getVector(i);
    if (in.isDense() != input_dense || (input_dense && in.len != _input_dim) ||
        out.isDense() != output_dense || out.len != count ||
        !out.hasGradients()) {
      return false;
    }
  }
  return true;
}

void FullyConnectedLayer::backpropagateByNeuron(Tensor& input,
                                                Tensor& output) {
  const bool input_dense = input.getVector(0).isDense();
  if (output.getVector(0).isDense()) {
    if (input_dense) {
      backpropagateByNeuronImpl<true, true>(input, output);
    } else {
      backpropagateByNeuronImpl<false, true>(input, output);
    }
  } else {
    if (input_dense) {
      backpropagateByNeuronImpl<true, false>(input, output);
    } else {
      backpropagateByNeuronImpl<false, false>(input, output);
    }
  }
}

// For sampled outputs the sampled forward's grouping serves when every
// sample still holds the neurons it grouped; otherwise the pairs are grouped
// here. Dense outputs need no grouping: neuron n is at position n of every
// sample. Pairs whose gradient is 0 add nothing and are skipped, as in the
// per-sample pass.
template <bool INPUT_DENSE, bool OUTPUT_DENSE>
void FullyConnectedLayer::backpropagateByNeuronImpl(Tensor& input,
                                                    Tensor& output) {
  const auto rows = static_cast<int64_t>(input.batchSize());
  const uint64_t count = _sparse_dim;
  const bool kept =
      !OUTPUT_DENSE && _grouped_rows == static_cast<uint64_t>(rows);
  _grouped_rows = 0;
  const int team = rows > 1 ? omp_get_max_threads() : 1;
  if constexpr (!OUTPUT_DENSE) {
    reservePairs(static_cast<uint64_t>(rows), team);
  }
  const auto dim = static_cast<int64_t>(_dim);
  std::atomic<bool> regroup{!kept};
  // Each thread owns whole rows: what the pass adds to any element is at most
  // the largest over rows of sum |g| * inputSize, and each thread adds the
  // largest over its own rows to the bound.
  _sample_input_sizes.resize(static_cast<uint64_t>(rows));
  double* input_sizes = _sample_input_sizes.data();
  // One parallel region for the whole pass: waking the team costs more than
  // the steps between its barriers.
#pragma omp parallel num_threads(team)
  {
    double thread_most = 0.0;
#pragma omp for schedule(static)
    for (int64_t r = 0; r < rows; r++) {
      TovelVector& in = input.getVector(r);
      TovelVector& out = output.getVector(r);
      if (in.hasGradients()) {
        sampleGradients<INPUT_DENSE, OUTPUT_DENSE, true>(in, out,
                                                         in.gradients);
      } else {
        sampleGradients<INPUT_DENSE, OUTPUT_DENSE, false>(in, out, nullptr);
      }
      input_sizes[r] = inputSize<INPUT_DENSE>(in.activations, in.len);
      if constexpr (!OUTPUT_DENSE) {
        uint32_t* neurons = _pair_neurons.data() + r * count;
        if (kept && std::equal(neurons, neurons + count, out.active_neurons)) {
          const uint64_t* places = _pair_places.data() + r * count;
          for (uint64_t i = 0; i < count; i++) {
            _pair_gradients[places[i]] = out.gradients[i];
          }
        } else {
          std::copy(out.active_neurons, out.active_neurons + count, neurons);
          regroup.store(true, std::memory_order_relaxed);
        }
      }
    }
    // Every weight-gradient row takes its samples in ascending order, one
    // thread per row.
    if constexpr (OUTPUT_DENSE) {
#pragma omp for schedule(dynamic, 64)
      for (int64_t n = 0; n < dim; n++) {
        float* grad_row = _weight_gradients.data() + n * _input_dim;
        double row_most = 0.0;
        for (int64_t r = 0; r < rows; r++) {
          const float g = output.getVector(r).gradients[n];
          if (g == 0.0f) {
            continue;
          }
          addInputRow<INPUT_DENSE>(grad_row, input.getVector(r), g);
          row_most += std::fabs(static_cast<double>(g)) * input_sizes[r];
          _bias_gradients[n] += g;
        }
        keepLarger(thread_most, row_most);
      }
    } else {
      // After the loop's barrier every thread sees the same answer.
      if (regroup.load(std::memory_order_relaxed)) {
        groupPairsByNeuron(static_cast<uint64_t>(rows), &output);
      }
      const uint64_t* offsets = _neuron_grouping.offsets();
#pragma omp for schedule(dynamic, 256)
      for (int64_t n = 0; n < dim; n++) {
        float* grad_row = _weight_gradients.data() + n * _input_dim;
        double row_most = 0.0;
        for (uint64_t p = offsets[n]; p < offsets[n + 1]; p++) {
          const float g = _pair_gradients[p];
          if (g == 0.0f) {
            continue;
          }
          const uint32_t r = _pair_samples[p];
          addInputRow<INPUT_DENSE>(grad_row, input.getVector(r), g);
          row_most += std::fabs(static_cast<double>(g)) * input_sizes[r];
          _bias_gradients[n] += g;
        }
        keepLarger(thread_most, row_most);
      }
    }
    if (thread_most != 0.0) {
      _weight_gradient_bound.add(thread_most);
    }
  }
}

// ----------------------------------------------------------------- update

UpdateSelection FullyConnectedLayer::weightSelection() {
  bool input_dense = _input_was_dense.load(std::memory_order_relaxed);
  bool output_dense = _output_was_dense.load(std::memory_order_relaxed);
  if (_disable_sparse_parameter_updates || (input_dense && output_dense)) {
    return {};
  }
  if (!input_dense && !output_dense) {
    return {&_touched_neurons, &_touched_inputs};
  }
  if (input_dense) {
    return {&_touched_neurons, nullptr};
  }
  return {nullptr, &_touched_inputs};
}

UpdateSelection FullyConnectedLayer::biasSelection() {
  bool output_dense = _output_was_dense.load(std::memory_order_relaxed);
  if (_disable_sparse_parameter_updates || output_dense) {
    return {};
  }
  return {&_touched_neurons, nullptr};
}

void FullyConnectedLayer::checkUpdate(UpdateCheck& check, float learning_rate,
                                      uint32_t train_steps) {
  UpdateSelection weights = weightSelection();
  weights.kept_bound = _weight_gradient_bound.bound();
  check.merge(_weight_optimizer->checkUpdate(_weights, _weight_gradients,
                                             weights, learning_rate,
                                             train_steps));
  if (_use_bias) {
    check.merge(_bias_optimizer->checkUpdate(_biases, _bias_gradients,
                                             biasSelection(), learning_rate,
                                             train_steps));
  }
}

void FullyConnectedLayer::updateParameters(float learning_rate,
                                           uint32_t train_steps) {
  _weight_optimizer->update(_weights, _weight_gradients, weightSelection(),
                            learning_rate, train_steps);
  if (_use_bias) {
    _bias_optimizer->update(_biases, _bias_gradients, biasSelection(),
                            learning_rate, train_steps);
  }
  _weight_gradient_bound.reset();
  std::fill(_touched_neurons.begin(), _touched_neurons.end(), false);
  std::fill(_touched_inputs.begin(), _touched_inputs.end(), false);
}

void FullyConnectedLayer::initOptimizer(const OptimizerFactoryPtr& factory,
                                        bool replace_existing) {
  // Each missing optimizer is made on its own, so one loaded from an older
  // file is kept when its partner's state was stored as absent.
  if (!_weight_optimizer || replace_existing) {
    _weight_optimizer = factory->makeOptimizer(_dim, _input_dim);
  }
  if (!_bias_optimizer || replace_existing) {
    _bias_optimizer = factory->makeOptimizer(_dim, 1);
  }
  assignZerosOnHugePages(_weight_gradients, _weights.size());
  _weight_gradient_bound.reset();
  _bias_gradients.assign(_dim, 0.0f);
}

void FullyConnectedLayer::discardGradients() {
  bool input_dense = _input_was_dense.load(std::memory_order_relaxed);
  bool output_dense = _output_was_dense.load(std::memory_order_relaxed);
  if (_weight_gradients.size() == _dim * _input_dim) {
    if (!output_dense) {
      for (uint64_t n = 0; n < _dim; n++) {
        if (_touched_neurons[n]) {
          std::fill_n(_weight_gradients.begin() + n * _input_dim, _input_dim,
                      0.0f);
        }
      }
    } else if (!input_dense) {
      for (uint64_t n = 0; n < _dim; n++) {
        float* row = _weight_gradients.data() + n * _input_dim;
        for (uint64_t i = 0; i < _input_dim; i++) {
          if (_touched_inputs[i]) {
            row[i] = 0.0f;
          }
        }
      }
    } else {
      std::fill(_weight_gradients.begin(), _weight_gradients.end(), 0.0f);
    }
  }
  _weight_gradient_bound.reset();
  std::fill(_bias_gradients.begin(), _bias_gradients.end(), 0.0f);
  std::fill(_touched_neurons.begin(), _touched_neurons.end(), false);
  std::fill(_touched_inputs.begin(), _touched_inputs.end(), false);
}

void FullyConnectedLayer::resetUpdateTrackers() {
  _touched_inputs.assign(_input_dim, false);
  _touched_neurons.assign(_dim, false);
}

// ------------------------------------------------ sparsity and the index

void FullyConnectedLayer::setSparsity(float sparsity, bool rebuild_hash_tables,
                                      bool experimental_autotune) {
  if (!(sparsity > 0.0f && sparsity <= 1.0f)) {
    throw std::invalid_argument(
        "sparsity must be between 0 exclusive and 1 inclusive.");
  }
  if (sparsity < 1.0f && static_cast<double>(sparsity) > 0.2) {
    std::ostringstream line;
    line << "WARNING: Using large sparsity value " << sparsity
         << " in Layer, consider decreasing sparsity\n";
    writeErr(line.str());
  }
  float current = _sparsity;
  _grouped_rows = 0;
  if (sparsity < 1.0f && current == 1.0f) {
    _sparsity = sparsity;
    _sparse_dim = sparseDimFor(_dim, _sparsity);
    // The tables stay empty until the next scheduled rebuild.
    autotunedIndex(experimental_autotune);
  } else if (sparsity == 1.0f && current < 1.0f) {
    _sparsity = 1.0f;
    _sparse_dim = _dim;
    _neuron_index.reset();
  } else if (sparsity < 1.0f && current < 1.0f) {
    _sparsity = sparsity;
    _sparse_dim = sparseDimFor(_dim, _sparsity);
    if (rebuild_hash_tables) {
      _neuron_index->autotuneForNewSparsity(_dim,
                                            static_cast<uint32_t>(_input_dim),
                                            sparsity, experimental_autotune);
    }
  }
}

void FullyConnectedLayer::rebuildHashTables() {
  if (!_index_frozen && _sparsity < 1.0f && _neuron_index) {
    _neuron_index->buildIndex(_weights, static_cast<uint32_t>(_dim),
                              /* use_new_seed= */ false);
  }
}

void FullyConnectedLayer::reconstructHashFunctions() {
  if (!_index_frozen && _sparsity < 1.0f && _neuron_index) {
    _neuron_index->buildIndex(_weights, static_cast<uint32_t>(_dim),
                              /* use_new_seed= */ true);
  }
}

void FullyConnectedLayer::freezeHashTables(bool insert_labels_if_not_found) {
  _index_frozen = true;
  if (insert_labels_if_not_found && _neuron_index) {
    _neuron_index->setInsertLabelsWhenNotFound();
  }
}

void FullyConnectedLayer::pauseLabelInsertion(bool paused) {
  if (_neuron_index) {
    _neuron_index->pauseLabelInsertion(paused);
  }
}

std::pair<std::shared_ptr<hashing::HashFunction>,
          std::shared_ptr<hashtable::SampledHashTable>>
FullyConnectedLayer::getHashTable() const {
  auto lsh = std::dynamic_pointer_cast<LshIndex>(_neuron_index);
  if (!lsh) {
    return {nullptr, nullptr};
  }
  return {lsh->hashFn(), lsh->hashTable()};
}

void FullyConnectedLayer::setHashTable(
    std::shared_ptr<hashing::HashFunction> hash_fn,
    std::shared_ptr<hashtable::SampledHashTable> hash_table) {
  if (!hash_fn || !hash_table) {
    throw std::invalid_argument(
        "setHashTable needs both a hash function and a hash table.");
  }
  if (hash_fn->getNumTables() != hash_table->numTables()) {
    throw std::invalid_argument(
        "Hash function returning " + std::to_string(hash_fn->getNumTables()) +
        "hashes cannot be used used with a hash table with " +
        std::to_string(hash_table->numTables()) + " tables.");
  }
  if (hash_fn->getRange() != hash_table->tableRange()) {
    throw std::invalid_argument("Hash function with range " +
                                std::to_string(hash_fn->getRange()) +
                                " cannot be used with hash table with range " +
                                std::to_string(hash_table->tableRange()) + ".");
  }
  uint32_t max_element = hash_table->maxElement();
  if (max_element >= _dim) {
    throw std::invalid_argument(
        "Hash table containing neuron index " + std::to_string(max_element) +
        " cannot be used in fully connected layer with dimension " +
        std::to_string(_dim) + ".");
  }
  _neuron_index = LshIndex::make(static_cast<uint32_t>(_dim),
                                 std::move(hash_fn), std::move(hash_table));
}

void FullyConnectedLayer::setNeuronIndex(std::shared_ptr<NeuronIndex> index) {
  _neuron_index = std::move(index);
  if (_neuron_index) {
    _neuron_index->buildIndex(_weights, static_cast<uint32_t>(_dim),
                              /* use_new_seed= */ false);
  }
}

void FullyConnectedLayer::setWeights(const float* new_weights) {
  std::copy(new_weights, new_weights + _weights.size(), _weights.begin());
  rebuildHashTables();
}

void FullyConnectedLayer::setBiases(const float* new_biases) {
  std::copy(new_biases, new_biases + _biases.size(), _biases.begin());
}

std::vector<float> FullyConnectedLayer::neuronWeights(
    uint32_t neuron_id) const {
  if (neuron_id >= _dim) {
    throw std::invalid_argument(
        "Passed in neuron_id too large for this layer. Should be less than "
        "the output dim of " +
        std::to_string(_dim) + ".");
  }
  auto begin = _weights.begin() +
               static_cast<std::ptrdiff_t>(uint64_t(neuron_id) * _input_dim);
  return std::vector<float>(begin,
                            begin + static_cast<std::ptrdiff_t>(_input_dim));
}

void FullyConnectedLayer::samplingSummary(std::ostream& summary) const {
  if (_neuron_index) {
    _neuron_index->summary(summary);
  }
}

void FullyConnectedLayer::summarySettings(
    std::ostream& summary, const std::string& extra,
    uint64_t rebuild_hash_tables, uint64_t reconstruct_hash_functions) const {
  summary << " [dim=" << _dim << ", sparsity=" << _sparsity
          << ", activation=" << activationFunctionToStr(_activation) << extra;
  if (!_use_bias) {
    summary << ", bias=" << std::boolalpha << false;
  }
  if (_sparsity < 1.0f) {
    summary << ", sampling=(";
    samplingSummary(summary);
    summary << ", rebuild_hash_tables=" << rebuild_hash_tables
            << ", reconstruct_hash_functions=" << reconstruct_hash_functions
            << ")";
  }
  summary << "]";
}

void FullyConnectedLayer::addToArchive(ar::Map& map,
                                       const std::shared_ptr<const Op>& owner,
                                       bool with_optimizer) const {
  map.set("dim", ar::value<uint64_t>(_dim));
  map.set("input_dim", ar::value<uint64_t>(_input_dim));
  map.set("sparsity", ar::value<float>(_sparsity));
  map.set("activation",
          ar::value<std::string>(activationFunctionToStr(_activation)));
  map.set("use_bias", ar::value<bool>(_use_bias));
  map.set("weights", ar::ParameterReference::make(_weights, owner));
  map.set("biases", ar::ParameterReference::make(_biases, owner));
  if (_neuron_index) {
    map.set("neuron_index", _neuron_index->toArchive());
  }
  map.set("index_frozen", ar::value<bool>(_index_frozen));
  map.set("disable_sparse_parameter_updates",
          ar::value<bool>(_disable_sparse_parameter_updates));
  if (with_optimizer && _weight_optimizer && _bias_optimizer) {
    map.set("weight_optimizer", _weight_optimizer->toArchive(owner));
    map.set("bias_optimizer", _bias_optimizer->toArchive(owner));
  }
}

}  // namespace velmora::tovel
