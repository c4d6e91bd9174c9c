#include <velmora/automl/ClassifierHead.h>

#include <velmora/utils/ParallelExceptions.h>

#include <Eigen/Core>

#include <cmath>
#include <limits>
#include <new>
#include <stdexcept>
#include <vector>

namespace velmora::automl {

using RowMajor =
    Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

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

tovel::TensorPtr ClassifierHead::predict(const tovel::TensorPtr& input) const {
  const size_t batch = input->batchSize();
  const size_t hidden_dim = _embedding->dim();
  const size_t out_dim = _output->dim();
  if (hidden_dim != 0 &&
      batch > static_cast<size_t>(std::numeric_limits<int64_t>::max()) /
                  hidden_dim) {
    throw std::bad_alloc();
  }

  RowMajor hidden(batch, hidden_dim);
  ParallelExceptions errors;
#pragma omp parallel for schedule(static)
  for (size_t i = 0; i < batch; i++) {
    errors.run([&] {
      _embedding->forwardSample(input->getVector(i),
                                hidden.data() + i * hidden_dim);
    });
  }
  errors.rethrow();

  auto result = tovel::Tensor::dense(batch, out_dim);
  Eigen::Map<const RowMajor> weights(_output->weightsPtr(), out_dim,
                                     hidden_dim);
  Eigen::Map<const Eigen::RowVectorXf> biases(_output->biasesPtr(), out_dim);
  Eigen::Map<RowMajor> scores(result->getVector(0).activations, batch,
                              out_dim);
  scores.noalias() = hidden * weights.transpose();
  scores.rowwise() += biases;
  float* values = scores.data();
  for (size_t i = 0; i < batch * out_dim; i++) {
    values[i] = 1.0f / (std::exp(-values[i]) + 1.0f);
  }
  return result;
}

}  // namespace velmora::automl
