/*
 * Runs the forward, backward and update passes of an op that sums rows of a parameter table,
 * picked by input id. The backward pass first carries the output gradients through the activation
 * in place, then adds them, scaled by input value, into gradient rows, marking each id in a shared
 * bit vector and raising a kept magnitude bound. The optimizer step uses the marks to pick rows
 * and then resets the bound. initOptimizer must come before training, since it makes the
 * optimizers and sizes the gradients and row locks. Two readers rebuild the op, one from a keyed
 * archive and one from an older binary stream.
 */
#include <velmora/core/ops/Embedding.h>

#include <velmora/core/Adam.h>
#include <velmora/utils/AtomicBits.h>
#include <velmora/utils/Random.h>
#include <velmora/utils/RowArithmetic.h>

#include <algorithm>
#include <cmath>
#include <ios>
#include <limits>
#include <stdexcept>

#include <omp.h>

// clang-format off
#include <velmora/archive/BinaryArchives.h>
#include <cereal/types/polymorphic.hpp>
#include <cereal/types/string.hpp>
#include <cereal/types/vector.hpp>
// clang-format on

namespace velmora::tovel {

namespace {

// Drawn on by the public constructor; ops rebuilt by fromArchive or load take their stored name
// instead.
uint32_t embedding_counter = 0;

// Ids past the table would read or write outside it.
void checkId(uint32_t id, uint64_t input_dim) {
  // Equality is refused too: a table with input_dim 10 has rows 0 to 9.
  if (id >= input_dim) {
    throw std::invalid_argument(
        "Embedding received input id " + std::to_string(id) +
        " outside its input dimension " + std::to_string(input_dim) + ".");
  }
}

}  // namespace

Embedding::Embedding(uint64_t dim, uint64_t input_dim,
                     const std::string& activation, bool use_bias)
    : Op(nextName("emb_", embedding_counter)),
      _dim(dim),
      _input_dim(input_dim),
      _use_bias(use_bias),
      _activation(activationFunctionFromStr(activation)) {
  // Rows lie one after another, so row id starts at element id * dim: with dim 4, row 3 is
  // elements 12 to 15. The gradient arrays stay empty here, which is the state checkGradientsReady
  // looks for.
  _embeddings.assign(checkedParameterCount(input_dim, dim), 0.0f);
  _biases.assign(dim, 0.0f);
  _touched_rows.assign(input_dim, false);

  // One generator draws the table and then the bias, in memory order.
  Mt19937 gen(randomEngineDraw());
  NormalSampler normal(0.0f, 0.01f);
  for (float& w : _embeddings) {
    w = normal(gen);
  }
  // Without a bias the vector still keeps its dim zeros, because both readers demand that length
  // whatever the flag says.
  if (_use_bias) {
    for (float& b : _biases) {
      b = normal(gen);
    }
  }
}

std::shared_ptr<Embedding> Embedding::make(uint64_t dim, uint64_t input_dim,
                                           const std::string& activation,
                                           bool use_bias) {
  return std::make_shared<Embedding>(dim, input_dim, activation, use_bias);
}

// Reads the parameters and writes only to output, so samples with separate output buffers do not
// disturb each other. A sample with no ids yields the bias, or zeros, through the activation.
void Embedding::forwardSample(const TovelVector& input, float* output) const {
  if (_use_bias) {
    std::copy(_biases.begin(), _biases.end(), output);
  } else {
    std::fill_n(output, _dim, 0.0f);
  }
  // Rows lie at random in a table far larger than the caches: each next
  // row is asked for while this one is added.
  constexpr uint32_t kAhead = 2;
  for (uint32_t i = 0; i < input.len; i++) {
    // With 5 ids, the steps i = 0, 1 and 2 ask for the rows at positions 2, 3 and 4; later steps
    // have nothing left to ask for.
    if (i + kAhead < input.len) {
      uint32_t ahead = input.activeNeuronAtIndex(i + kAhead);
      // This id has not been checked yet. One out of range is passed over here and throws from
      // checkId when its own turn comes.
      if (ahead < _input_dim) {
        const float* row =
            _embeddings.data() + static_cast<uint64_t>(ahead) * _dim;
        // 16 floats fill a 64-byte cache line, so one request per step covers the row.
        for (uint64_t k = 0; k < _dim; k += 16) {
          __builtin_prefetch(row + k);
        }
      }
    }
    uint32_t id = input.activeNeuronAtIndex(i);
    checkId(id, _input_dim);
    float x = input.activations[i];
    // An id that appears twice adds its row twice, each time with the value of that occurrence.
    addScaledRow(output, _embeddings.data() + static_cast<uint64_t>(id) * _dim,
                 x, _dim);
  }

  switch (_activation) {
    case ActivationFunction::ReLU:
      for (uint64_t k = 0; k < _dim; k++) {
        if (output[k] < 0.0f) {
          output[k] = 0.0f;
        }
      }
      break;
    case ActivationFunction::Softmax: {
      // Starting from 0 keeps max at 0 or above, so the exponents below do not exceed 0 and exp
      // cannot overflow. Outputs 1 and 3 give max 3, exponentials of about 0.135 and 1, and final
      // values of about 0.119 and 0.881.
      float max = 0.0f;
      for (uint64_t k = 0; k < _dim; k++) {
        max = std::max(max, output[k]);
      }
      float sum = 0.0f;
      for (uint64_t k = 0; k < _dim; k++) {
        output[k] = std::exp(output[k] - max);
        sum += output[k];
      }
      // The small term keeps the divisor above zero even if every exponential underflows.
      float scale = 1.0f / (sum + 1e-7f);
      for (uint64_t k = 0; k < _dim; k++) {
        output[k] *= scale;
      }
      break;
    }
    case ActivationFunction::Linear:
      break;
    case ActivationFunction::Tanh:
      for (uint64_t k = 0; k < _dim; k++) {
        output[k] = std::tanh(output[k]);
      }
      break;
    case ActivationFunction::Sigmoid:
      for (uint64_t k = 0; k < _dim; k++) {
        output[k] = 1.0f / (1.0f + std::exp(-output[k]));
      }
      break;
  }
}

void Embedding::forward(const ComputationList& inputs, const TensorPtr& output,
                        uint32_t index_in_batch, bool /*training*/) {
  const TovelVector& input = inputs.at(0)->tensor()->getVector(index_in_batch);
  TovelVector& out = output->getVector(index_in_batch);
  // A longer output is accepted; only its first dim activations are written.
  if (out.len < _dim) {
    throw std::invalid_argument(
        "Embedding output is shorter than the op's dimension.");
  }
  forwardSample(input, out.activations);
}

void Embedding::checkGradientsReady() const {
  // Construction and fromArchive leave the gradient arrays empty, so a size mismatch means they
  // were not allocated. Without this test the adds would write past their end.
  if (_embedding_gradients.size() != _embeddings.size() ||
      _bias_gradients.size() != _biases.size()) {
    throw std::logic_error(
        "Embedding needs initOptimizer before backpropagate.");
  }
}

// Must run once per sample and before its gradients are added to rows or bias: it rewrites
// out.gradients in place, and a second run would apply the Tanh factor twice.
void Embedding::sampleGradients(TovelVector& input, TovelVector& out) const {
  float* g = out.gradients;
  const float* a = out.activations;
  if (_activation == ActivationFunction::ReLU) {
    for (uint64_t k = 0; k < _dim; k++) {
      // forwardSample clamps negatives to 0, so a zero activation means the unit was off and
      // passes no gradient. Written as a negation, the test also stops a NaN activation.
      if (!(a[k] > 0.0f)) {
        g[k] = 0.0f;
      }
    }
  } else if (_activation == ActivationFunction::Tanh) {
    for (uint64_t k = 0; k < _dim; k++) {
      // The Tanh slope follows from the activation itself: a = 0.5 gives the factor 0.75, so the
      // sum before the activation need not be kept.
      g[k] *= 1.0f - a[k] * a[k];
    }
  }
  // Leaves only after the activation step above, since the row and bias adds need the converted
  // gradients even when the input takes none.
  if (!input.hasGradients()) {
    return;
  }
  for (uint32_t i = 0; i < input.len; i++) {
    uint32_t id = input.activeNeuronAtIndex(i);
    checkId(id, _input_dim);
    const float* row = _embeddings.data() + static_cast<uint64_t>(id) * _dim;
    // The output changes by row[k] per unit of input value, so the input's gradient is the row
    // times g: row (1, 2) with g (0.5, -1) gives -1.5.
    float dot = 0.0f;
    for (uint64_t k = 0; k < _dim; k++) {
      dot += row[k] * g[k];
    }
    // Added, so another consumer of the same input keeps its share.
    input.gradients[i] += dot;
  }
}

// A sample adds x * g into the row of each of its ids, ids maybe repeated.
void Embedding::noteAdded(const TovelVector& input, const TovelVector& output) {
  if (input.len == 0) {
    return;
  }
  // Input values 2 and -1 with a largest gradient of 0.5 add (2 + 1) * 0.5 = 1.5, which holds even
  // if both values belong to one id. Needs the gradients as sampleGradients leaves them, because
  // those are what the rows receive.
  _embedding_gradient_bound.add(
      sumOfMagnitudes(input.activations, input.len) *
      largestMagnitude(output.gradients, _dim));
}

// Handles one sample and shares its targets with other samples: rows are guarded by locks, marks
// by atomic bit sets, the bias by atomic adds. Samples running in parallel add in the order they
// arrive, so the last bits of a sum can differ between runs; backpropagateBatch fixes that order.
void Embedding::backpropagate(const ComputationList& inputs,
                              const TensorPtr& output,
                              uint32_t index_in_batch) {
  checkGradientsReady();
  TovelVector& input = inputs.at(0)->tensor()->getVector(index_in_batch);
  TovelVector& out = output->getVector(index_in_batch);
  sampleGradients(input, out);
  const float* g = out.gradients;
  noteAdded(input, out);
  for (uint32_t i = 0; i < input.len; i++) {
    uint32_t id = input.activeNeuronAtIndex(i);
    checkId(id, _input_dim);
    float x = input.activations[i];
    float* row_grad =
        _embedding_gradients.data() + static_cast<uint64_t>(id) * _dim;
    {
      // Locks the single region id, which is this row, for the length of the inner block, so
      // samples working on other rows go on undisturbed.
      RegionLocks::Guard guard(_row_locks, id, id);
      for (uint64_t k = 0; k < _dim; k++) {
        row_grad[k] += x * g[k];
      }
    }
    // The bits are packed many to a word, so plain writes for two neighbouring ids from two
    // threads could lose one mark, and that row would miss its update.
    atomicSetBit(_touched_rows, id);
  }

  if (_use_bias) {
    // Every sample adds to the same bias elements, so each add is atomic.
    for (uint64_t k = 0; k < _dim; k++) {
      float contribution = g[k];
#pragma omp atomic
      _bias_gradients[k] += contribution;
    }
  }
}

bool Embedding::computesWholeBatch(const ComputationList& inputs,
                                   const TensorPtr& output) const {
  return inputs.at(0)->tensor() && output;
}

void Embedding::backpropagateBatch(const ComputationList& inputs,
                                   const TensorPtr& output,
                                   uint32_t batch_size) {
  // Checked before any thread starts, so the exception is thrown to the caller and not inside a
  // parallel region.
  checkGradientsReady();
  Tensor& input = *inputs.at(0)->tensor();
  const int team = batch_size > 1 ? omp_get_max_threads() : 1;
  // The callback promises one add per active id, the number that record makes for the sample; the
  // two must stay in step.
  _row_sums.reserve(
      _input_dim, _dim, _dim, /* within_units= */ true, batch_size,
      [&](uint64_t r) { return input.getVector(r).len; }, team);
  // One cache line of every sample's gradients per block.
  constexpr uint64_t kBiasBlock = 16;
  // Rounds up so a partial block counts: dim 40 gives 3 blocks of 16, 16 and 8 elements. Without a
  // bias there are 0 blocks and the loop in bias_sums does nothing.
  const auto bias_blocks =
      _use_bias ? static_cast<int64_t>((_dim + kBiasBlock - 1) / kBiasBlock)
                : 0;
  const auto rows = static_cast<int64_t>(batch_size);
  const auto dim = static_cast<uint32_t>(_dim);
  // The per-sample half of the work: converts the gradients, raises the bound, and hands each row
  // add to _row_sums under the sample's number r, so the summing can follow sample order.
  auto record = [&](uint64_t r) {
    TovelVector& in = input.getVector(r);
    TovelVector& out = output->getVector(r);
    sampleGradients(in, out);
    noteAdded(in, out);
    for (uint32_t i = 0; i < in.len; i++) {
      uint32_t id = in.activeNeuronAtIndex(i);
      checkId(id, _input_dim);
      _row_sums.add(r, static_cast<uint64_t>(id) * _dim, out.gradients, dim,
                    in.activations[i]);
      atomicSetBit(_touched_rows, id);
    }
  };
  // The loop shares its blocks among the threads of whichever parallel region calls it. It reads
  // output gradients that record rewrites in place, so all samples must have been recorded first.
  auto bias_sums = [&] {
#pragma omp for schedule(static)
    for (int64_t b = 0; b < bias_blocks; b++) {
      const uint64_t k0 = static_cast<uint64_t>(b) * kBiasBlock;
      const auto count = static_cast<uint32_t>(std::min(kBiasBlock, _dim - k0));
      // One thread owns a block and takes the samples in order, so the bias needs no atomics and
      // its sums do not depend on the team size.
      for (int64_t r = 0; r < rows; r++) {
        addScaledRow(_bias_gradients.data() + k0,
                     output->getVector(r).gradients + k0, 1.0f, count);
      }
    }
  };
  _row_sums.run(team, _embedding_gradients.data(), record, bias_sums);
}

UpdateSelection Embedding::embeddingSelection() {
  // With sparse updates off, the empty selection stands for the whole table. Otherwise the
  // optimizer gets a pointer to the live marks, not a copy.
  if (_disable_sparse_parameter_updates) {
    return {};
  }
  return {&_touched_rows, nullptr, /* reset_rows= */ true};
}

void Embedding::checkUpdate(UpdateCheck& check, float learning_rate,
                            uint32_t train_steps) {
  // Uses the same selection as updateParameters, so the check looks at the rows the update will
  // change. It has to come first, because the update resets the bound.
  UpdateSelection embeddings = embeddingSelection();
  embeddings.kept_bound = _embedding_gradient_bound.bound();
  check.merge(_embedding_optimizer->checkUpdate(
      _embeddings, _embedding_gradients, embeddings, learning_rate,
      train_steps));
  if (_use_bias) {
    check.merge(_bias_optimizer->checkUpdate(_biases, _bias_gradients, {},
                                             learning_rate, train_steps));
  }
}

void Embedding::updateParameters(float learning_rate, uint32_t train_steps) {
  // Both are required even without a bias; initOptimizer makes both regardless of the flag.
  if (!_embedding_optimizer || !_bias_optimizer) {
    throw std::logic_error(
        "Embedding needs initOptimizer before updateParameters.");
  }
  _embedding_optimizer->update(_embeddings, _embedding_gradients,
                               embeddingSelection(), learning_rate,
                               train_steps);
  _embedding_gradient_bound.reset();
  if (_use_bias) {
    _bias_optimizer->updateDense(_biases, _bias_gradients, learning_rate,
                                 train_steps);
  }
}

void Embedding::discardGradients() {
  // Before initOptimizer the gradient array is empty and a fill would write outside it. The
  // backward passes mark each row they add to, so clearing marked rows undoes their work without
  // sweeping the whole table.
  if (_embedding_gradients.size() == _embeddings.size()) {
    for (uint64_t id = 0; id < _input_dim; id++) {
      if (_touched_rows[id]) {
        std::fill_n(_embedding_gradients.begin() + id * _dim, _dim, 0.0f);
      }
    }
  }
  _embedding_gradient_bound.reset();
  std::fill(_bias_gradients.begin(), _bias_gradients.end(), 0.0f);
  // Cleared last, since the loop above reads the marks to find its rows.
  std::fill(_touched_rows.begin(), _touched_rows.end(), false);
}

void Embedding::initOptimizer(const OptimizerFactoryPtr& optimizer_factory,
                              bool replace_existing) {
  // Each missing optimizer is made on its own, so one loaded from an older
  // file is kept when its partner's state was stored as absent.
  if (!_embedding_optimizer || replace_existing) {
    _embedding_optimizer = optimizer_factory->makeOptimizer(_input_dim, _dim);
  }
  if (!_bias_optimizer || replace_existing) {
    // The bias is laid out as dim rows of one element each.
    _bias_optimizer = optimizer_factory->makeOptimizer(_dim, 1);
  }
  // Runs even when existing optimizers are kept, so gradients gathered but not yet applied are
  // dropped along with their marks and bound.
  _embedding_gradients.assign(_embeddings.size(), 0.0f);
  _embedding_gradient_bound.reset();
  _bias_gradients.assign(_biases.size(), 0.0f);
  _touched_rows.assign(_input_dim, false);
  _row_locks.reset(_input_dim);
}

std::optional<uint32_t> Embedding::nonzeros(const ComputationList&,
                                            bool) const {
  // The output is dense, so neither the inputs nor the sparsity flag changes the count.
  return dim();
}

ComputationPtr Embedding::apply(const ComputationList& inputs) {
  if (inputs.size() != 1) {
    throw std::invalid_argument("Expected Embedding op to have one input.");
  }
  return apply(inputs.front());
}

ComputationPtr Embedding::apply(const ComputationPtr& input) {
  // The dimensions must be equal; a smaller input is refused as well.
  if (input->dim() != _input_dim) {
    throw std::invalid_argument(
        "Input has too large of a dimension for embedding.");
  }
  // shared_from_this needs the op to be held by a shared_ptr already, as make and fromArchive
  // arrange; toArchive relies on the same.
  return Computation::make(shared_from_this(), {input});
}

ar::ConstArchivePtr Embedding::toArchive(bool with_optimizer) const {
  auto self = shared_from_this();
  auto map = baseArchive();
  map->set("type", ar::value(std::string("emb")));
  map->set("dim", ar::value(_dim));
  map->set("input_dim", ar::value(_input_dim));
  map->set("activation", ar::value(activationFunctionToStr(_activation)));
  map->set("use_bias", ar::value(_use_bias));
  map->set("embeddings", ar::ParameterReference::make(_embeddings, self));
  map->set("bias", ar::ParameterReference::make(_biases, self));
  // The two states are written together or not at all.
  if (with_optimizer && _embedding_optimizer && _bias_optimizer) {
    map->set("embedding_optimizer", _embedding_optimizer->toArchive(self));
    map->set("bias_optimizer", _bias_optimizer->toArchive(self));
  }
  map->set("disable_sparse_parameter_updates",
           ar::value(_disable_sparse_parameter_updates));
  return map;
}

std::shared_ptr<Embedding> Embedding::fromArchive(const ar::Archive& archive) {
  // The private constructor draws no random values and no new name, and make_shared cannot reach
  // it.
  std::shared_ptr<Embedding> op(new Embedding());
  op->setName(archive.getAs<std::string>("name"));
  op->_dim = archive.getAs<uint64_t>("dim");
  op->_input_dim = archive.getAs<uint64_t>("input_dim");
  op->_use_bias = archive.getAs<bool>("use_bias");
  op->_activation =
      activationFunctionFromStr(archive.getAs<std::string>("activation"));
  op->_embeddings = archive.get("embeddings")->param().moveLoadedParameter();
  op->_biases = archive.get("bias")->param().moveLoadedParameter();
  op->_disable_sparse_parameter_updates =
      archive.getAs<bool>("disable_sparse_parameter_updates");
  checkOpType(archive, "emb");
  // Both sizes are 32-bit dimensions of the graph; a table or bias of
  // another length would be read past its end.
  constexpr uint64_t kMaxDim = std::numeric_limits<uint32_t>::max();
  // The range tests come first, so the count is formed from two values that fit 32 bits, whose
  // product fits 64.
  if (op->_dim > kMaxDim || op->_input_dim > kMaxDim ||
      op->_embeddings.size() !=
          checkedParameterCount(op->_input_dim, op->_dim) ||
      op->_biases.size() != op->_dim) {
    throw std::invalid_argument(
        "Embedding parameters do not match dim and input_dim in fromArchive.");
  }
  // Gradients and row locks are not allocated here. Calling initOptimizer with replace_existing
  // false adds them and keeps the optimizers loaded below.
  op->_touched_rows.assign(op->_input_dim, false);
  op->_embedding_optimizer =
      Optimizer::fromArchiveIfPresent(archive, "embedding_optimizer");
  op->_bias_optimizer =
      Optimizer::fromArchiveIfPresent(archive, "bias_optimizer");
  return op;
}

void Embedding::summary(std::ostream& summary, const ComputationList& inputs,
                        const Computation& output) const {
  summary << "Embedding(" << name() << "): " << inputs.at(0)->name() << " -> "
          << output.name() << " [dim=" << _dim
          << ", activation=" << activationFunctionToStr(_activation)
          << ", bias=" << std::boolalpha << _use_bias << "]";
}

NormEntries Embedding::parameterAndGradNorms() const {
  NormEntries entries;
  paramNorms(_embeddings, "embeddings", entries);
  // A newly constructed op has no optimizer and empty gradient arrays, so just its parameters are
  // reported.
  if (_embedding_optimizer) {
    paramNorms(_embedding_gradients, "embeddings_grad", entries);
  }
  if (_use_bias) {
    paramNorms(_biases, "bias", entries);
    if (_bias_optimizer) {
      paramNorms(_bias_gradients, "bias_grad", entries);
    }
  }
  return entries;
}

void Embedding::save(ar::BinaryOutputArchive& archive) const {
  (void)archive;
  throw std::runtime_error(kLoadOnlyMessage);
}

void Embedding::load(ar::BinaryInputArchive& archive) {
  std::string name;
  uint32_t activation;
  // The stream carries no keys: every read in this method must keep its place and type, or all
  // later fields are misread.
  archive(name, _dim, _input_dim, _use_bias, activation);
  _activation = activationFunctionFromCode(activation);
  archive(_embeddings, _biases);
  // The passes index rows by 32-bit ids and the output by dim.
  constexpr uint64_t kMaxDim = std::numeric_limits<uint32_t>::max();
  if (_dim > kMaxDim || _input_dim > kMaxDim ||
      _embeddings.size() != checkedParameterCount(_input_dim, _dim) ||
      _biases.size() != _dim) {
    throw std::invalid_argument("Saved embedding " + name +
                                ": parameters do not match dim and input_dim.");
  }
  archive(_disable_sparse_parameter_updates, _should_serialize_optimizer);
  // The stored flag tells whether optimizer states and marks follow in the stream.
  if (_should_serialize_optimizer) {
    auto embedding_state = AdamLegacyState::load(archive);
    auto bias_state = AdamLegacyState::load(archive);
    std::vector<bool> touched;  // read and dropped
    // Still has to be read, to move the stream past it. The gradients start at zero below, so old
    // marks have nothing to point to.
    archive(touched);
    // A state marked absent leaves that parameter to a fresh optimizer.
    if (embedding_state) {
      _embedding_optimizer =
          Adam::fromMoments(*embedding_state, _input_dim, _dim);
    }
    if (bias_state) {
      _bias_optimizer = Adam::fromMoments(*bias_state, _dim, 1);
    }
    // Sized here so that backpropagate can run after loading. Without stored states they stay
    // empty until initOptimizer.
    _embedding_gradients.assign(_embeddings.size(), 0.0f);
    _bias_gradients.assign(_biases.size(), 0.0f);
  }
  _touched_rows.assign(_input_dim, false);
  _row_locks.reset(_input_dim);
  // Moved from last, because the error message above still needs the name.
  setName(std::move(name));
}

}  // namespace velmora::tovel

// cereal finds the class by this string when it loads a pointer to Op, so it must match the saved
// files, even though the class lives in a different namespace.
CEREAL_REGISTER_TYPE_WITH_NAME(velmora::tovel::Embedding,
                               "velmora::tovel::nn::ops::Embedding")
CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::tovel::Op,
                                     velmora::tovel::Embedding)
