#include <velmora/automl/ClassifierHead.h>

#include <velmora/core/ops/DenseGemm.h>
#include <velmora/utils/ParallelExceptions.h>
#include <velmora/utils/PolynomialExp.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <vector>

namespace velmora::automl {

namespace {

// Output neurons per tile: a block of weights that stays in cache while a
// block of rows runs through it.
constexpr int64_t kNeuronBlock = 256;
constexpr int64_t kRowBlock = 256;

// 1 / (1 + e^-z) without a library call, so that the loop vectorises.
inline float sigmoid(float z) {
  float x = -z;
  x = x < -87.0f ? -87.0f : x;
  x = x > 87.0f ? 87.0f : x;
  return 1.0f / (1.0f + polynomialExp(x));
}

void sigmoidInPlace(float* values, int64_t count) {
#pragma omp simd
  for (int64_t j = 0; j < count; j++) {
    values[j] = sigmoid(values[j]);
  }
}

}  // namespace

ClassifierHead::ClassifierHead(
    std::shared_ptr<tovel::Embedding> embedding,
    const std::shared_ptr<tovel::FullyConnected>& output)
    : _embedding(std::move(embedding)), _output(output) {
  if (_output->inputDim() != _embedding->dim()) {
    throw std::invalid_argument(
        "Embedding dim must match input dim to classification head.");
  }
  if (_output->kernel()->activation() != tovel::ActivationFunction::Sigmoid) {
    throw std::invalid_argument("Unsupported output activation function.");
  }
}

tovel::TensorPtr ClassifierHead::predict(const tovel::TensorPtr& input) {
  const auto batch = static_cast<int64_t>(input->batchSize());
  const auto hidden_dim = static_cast<int64_t>(_embedding->dim());
  const auto out_dim = static_cast<int64_t>(_output->dim());
  if (hidden_dim != 0 &&
      batch > std::numeric_limits<int64_t>::max() / hidden_dim) {
    throw std::bad_alloc();
  }

  std::vector<float> hidden(static_cast<size_t>(batch * hidden_dim));
  ParallelExceptions errors;
#pragma omp parallel for schedule(static)
  for (int64_t i = 0; i < batch; i++) {
    errors.run(i, [&] {
      _embedding->forwardSample(input->getVector(i),
                                hidden.data() + i * hidden_dim);
    });
  }
  errors.rethrow();

  if (!_scores || _scores.use_count() != 1 ||
      static_cast<int64_t>(_scores->batchSize()) != batch ||
      static_cast<int64_t>(_scores->dim()) != out_dim) {
    _scores.reset();
    _scores = tovel::Tensor::denseWithoutGradients(batch, out_dim);
  }
  auto result = _scores;
  if (batch == 0 || out_dim == 0) {
    return result;
  }
  float* scores = result->getVector(0).activations;
  const float* weights = _output->weightsPtr();
  const float* biases = _output->biasesPtr();

  // Each tile is one product of a block of rows with a block of neurons,
  // then its sigmoid while the tile is still in cache. Tiles depend only on
  // the shapes, so every score is computed the same way on any thread count.
  const int64_t neuron_tiles = (out_dim + kNeuronBlock - 1) / kNeuronBlock;
  const int64_t row_tiles = (batch + kRowBlock - 1) / kRowBlock;
#pragma omp parallel for schedule(dynamic)
  for (int64_t tile = 0; tile < neuron_tiles * row_tiles; tile++) {
    const int64_t n0 = (tile % neuron_tiles) * kNeuronBlock;
    const int64_t count = std::min(kNeuronBlock, out_dim - n0);
    const int64_t r0 = (tile / neuron_tiles) * kRowBlock;
    const int64_t rows = std::min(kRowBlock, batch - r0);
    for (int64_t r = r0; r < r0 + rows; r++) {
      std::copy(biases + n0, biases + n0 + count, scores + r * out_dim + n0);
    }
    tovel::gemm::addABt(hidden.data() + r0 * hidden_dim,
                        weights + n0 * hidden_dim, scores + r0 * out_dim + n0,
                        rows, count, hidden_dim, hidden_dim, hidden_dim,
                        out_dim);
    for (int64_t r = r0; r < r0 + rows; r++) {
      sigmoidInPlace(scores + r * out_dim + n0, count);
    }
  }
  return result;
}

}  // namespace velmora::automl
