/*
 * Turns fully connected, embedding, RobeZ and layer norm ops into Python dictionaries of settings
 * and numpy arrays, and makes new ops from such dictionaries. Each toParams tries a dynamic cast
 * and returns nothing for a foreign op, so a caller can try the entries of opConverterRegistry in
 * turn. Each fromParams reads its keys, checks array shapes before any float is copied, and
 * returns the new op with a function that applies it to its first input. The two directions share
 * their key names and array layouts, so a change to one must be matched in the other.
 */
#include <velmora/core/python/OpConverters.h>

#include <velmora/core/ops/ActivationFunction.h>
#include <velmora/core/ops/Embedding.h>
#include <velmora/core/ops/EmbeddingLayerConfig.h>
#include <velmora/core/ops/FullyConnected.h>
#include <velmora/core/ops/LayerNorm.h>
#include <velmora/core/ops/RobeZ.h>
#include <velmora/core/python/NumpyConversions.h>
#include <velmora/core/sampling/RandomSampler.h>
#include <velmora/core/sampling/RandomSamplingConfig.h>
#include <velmora/hashing/HashFunction.h>
#include <velmora/hashtable/SampledHashTable.h>

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstdint>
#include <string>

namespace py = pybind11;

namespace velmora::tovel::python {

namespace {

using velmora::python::copyToNumpy;
using velmora::python::FloatArray;
using velmora::python::hasShape;

// The key is used twice: to look the value up and to name it in a failed cast. A missing key
// raises Python's KeyError from the lookup, before castParam runs.
uint64_t readUnsigned(const py::dict& params, const char* key) {
  return castParam<uint64_t>(params[key], key);
}

// Converted in place by numpy; numpy's own error for what it cannot read.
FloatArray readArray(const py::dict& params, const char* key) {
  // params[key] is only a lazy accessor; making it a py::object does the lookup, so a missing key
  // fails as a KeyError and not as a numpy conversion error.
  return FloatArray(py::object(params[key]));
}

// Overwrites from the start of target and never grows it, so target must already hold at least
// array.size() floats. Callers compare shapes first; the copy itself checks nothing.
void copyInto(const FloatArray& array, std::vector<float>& target) {
  std::copy(array.data(), array.data() + array.size(), target.begin());
}

// The one-element shape makes a 1D array: 5 values give shape (5,), which is the form the hasShape
// checks for biases and blocks ask for on the way back.
py::array_t<float> vectorToNumpy(const std::vector<float>& values) {
  return copyToNumpy(values.data(), {static_cast<py::ssize_t>(values.size())});
}

// The vector carries no shape of its own, so the caller must pass rows and cols whose product is
// its length: 6 floats with rows 2 and cols 3 become shape (2, 3).
py::array_t<float> matrixToNumpy(const std::vector<float>& values,
                                 uint64_t rows, uint64_t cols) {
  return copyToNumpy(values.data(), {static_cast<py::ssize_t>(rows),
                                     static_cast<py::ssize_t>(cols)});
}

// Python dictionaries keep insertion order, so setting "type" here, before the caller adds its
// keys, is what puts it first. The value comes from the virtual opType().
py::dict startParams(const OpConverter& converter) {
  py::dict params;
  params["type"] = converter.opType();
  return params;
}

}  // namespace

// ------------------------------------------------------------ FullyConnected

std::optional<py::dict> FullyConnectedOpConverter::toParams(
    const OpPtr& op) const {
  auto fc = std::dynamic_pointer_cast<FullyConnected>(op);
  if (!fc) {
    return std::nullopt;
  }
  const auto& kernel = *fc->kernel();
  py::dict params = startParams(*this);
  params["dim"] = kernel.dim();
  params["input_dim"] = kernel.inputDim();
  params["sparsity"] = kernel.sparsity();
  params["activation"] = activationFunctionToStr(kernel.activation());
  params["use_bias"] = kernel.useBias();
  // One row per output and one column per input: dim 3 and input_dim 4 give shape (3, 4), the same
  // order fromParams demands.
  params["weights"] =
      matrixToNumpy(kernel.weights(), kernel.dim(), kernel.inputDim());
  params["biases"] = vectorToNumpy(kernel.biases());
  params["rebuild_hash_tables"] = fc->rebuildHashTablesInterval();
  params["reconstruct_hash_functions"] = fc->reconstructHashFunctionsInterval();
  auto [hash_fn, hash_table] = fc->getHashTable();
  // The three hash keys are written together or not at all; fromParams relies on this when it
  // reads "hash_table_frozen" without testing for it.
  if (hash_fn && hash_table) {
    params["hash_fn"] = hash_fn;
    params["hash_table"] = hash_table;
    params["hash_table_frozen"] = kernel.indexFrozen();
  } else if (std::dynamic_pointer_cast<RandomSampler>(kernel.neuronIndex())) {
    // Written only as true. An op with neither hash tables nor a random sampler gets no sampling
    // key, and fromParams takes the absence as false.
    params["random_sampling"] = true;
  }
  return params;
}

std::pair<OpPtr, ApplyFunc> FullyConnectedOpConverter::fromParams(
    const py::dict& params) const {
  auto dim = readUnsigned(params, "dim");
  auto input_dim = readUnsigned(params, "input_dim");
  auto sparsity = castParam<float>(params["sparsity"], "sparsity");
  auto activation = castParam<std::string>(params["activation"], "activation");
  auto use_bias = castParam<bool>(params["use_bias"], "use_bias");
  auto rebuild_hash_tables = readUnsigned(params, "rebuild_hash_tables");
  auto reconstruct_hash_functions =
      readUnsigned(params, "reconstruct_hash_functions");
  auto weights = readArray(params, "weights");
  auto biases = readArray(params, "biases");

  // Stays null unless random sampling is asked for. Hash tables do not go through this config:
  // they are installed on the finished op further down.
  SamplingConfigPtr sampling;
  if (params.contains("random_sampling") &&
      castParam<bool>(params["random_sampling"], "random_sampling")) {
    sampling = std::make_shared<RandomSamplingConfig>();
  }

  auto op = FullyConnected::make(
      static_cast<uint32_t>(dim), static_cast<uint32_t>(input_dim), sparsity,
      activation, sampling, use_bias,
      static_cast<uint32_t>(rebuild_hash_tables),
      static_cast<uint32_t>(reconstruct_hash_functions));

  // Checked against the op, whose arrays the copies fill.
  if (!hasShape(weights, {op->dim(), op->inputDim()})) {
    throw std::invalid_argument(
        "Invalid shape for weights in FullyConnected op. Expected (" +
        std::to_string(op->dim()) + ", " + std::to_string(op->inputDim()) +
        ").");
  }
  // Biases are read and checked even when use_bias is false, so the dictionary must carry an array
  // of length dim in either case.
  if (!hasShape(biases, {op->dim()})) {
    throw std::invalid_argument(
        "Invalid shape for biases in FullyConnected op. Expected (" +
        std::to_string(op->dim()) + ",).");
  }
  // The setters get bare pointers without a length, so the shape checks above must come first.
  // They compare shapes, not just sizes: for dim 3 and input_dim 4, a transposed (4, 3) array also
  // has 12 floats but is refused.
  op->setWeights(weights.data());
  op->setBiases(biases.data());

  // Both keys must be present for an index to be restored; with only one of them it is ignored.
  // The hash function stays shared with the dictionary, while the table is copied.
  if (params.contains("hash_fn") && params.contains("hash_table")) {
    auto hash_fn = castParam<std::shared_ptr<hashing::HashFunction>>(
        params["hash_fn"], "hash_fn");
    auto hash_table = castParam<std::shared_ptr<hashtable::SampledHashTable>>(
        params["hash_table"], "hash_table");
    // A copy of its own: the new op's rebuilds must not rewrite the index of
    // the model the dictionary came from.
    if (hash_table) {
      hash_table = std::make_shared<hashtable::SampledHashTable>(*hash_table);
    }
    op->setHashTable(std::move(hash_fn), std::move(hash_table));
    // Comes after setHashTable so that the freeze applies to the table just installed. The key is
    // required once both hash keys are present.
    if (castParam<bool>(params["hash_table_frozen"], "hash_table_frozen")) {
      op->freezeHashTables(/* insert_labels_if_not_found= */ true);
    }
  }
  return {op, getUnaryApplyFunc<FullyConnected>()};
}

// ----------------------------------------------------------------- Embedding

std::optional<py::dict> EmbeddingOpConverter::toParams(const OpPtr& op) const {
  auto emb = std::dynamic_pointer_cast<Embedding>(op);
  if (!emb) {
    return std::nullopt;
  }
  py::dict params = startParams(*this);
  params["dim"] = emb->dim();
  params["input_dim"] = emb->inputDim();
  params["activation"] = activationFunctionToStr(emb->activation());
  params["use_bias"] = emb->useBias();
  // The rows are the input dimension here, the reverse of the fully connected weights: dim 2 and
  // input_dim 5 give shape (5, 2).
  params["embeddings"] =
      matrixToNumpy(emb->embeddings(), emb->inputDim(), emb->dim());
  params["biases"] = vectorToNumpy(emb->biases());
  return params;
}

std::pair<OpPtr, ApplyFunc> EmbeddingOpConverter::fromParams(
    const py::dict& params) const {
  auto dim = readUnsigned(params, "dim");
  auto input_dim = readUnsigned(params, "input_dim");
  auto activation = castParam<std::string>(params["activation"], "activation");
  auto use_bias = castParam<bool>(params["use_bias"], "use_bias");
  auto embeddings = readArray(params, "embeddings");
  auto biases = readArray(params, "biases");

  auto op = Embedding::make(dim, input_dim, activation, use_bias);
  // With dim 2 and input_dim 5 only shape (5, 2) passes. This must precede copyInto, which would
  // write past the op's vectors if given a larger array.
  if (!hasShape(embeddings, {input_dim, dim})) {
    throw std::invalid_argument(
        "Invalid shape for embeddings in Embedding op. Expected (" +
        std::to_string(input_dim) + ", " + std::to_string(dim) + ").");
  }
  if (!hasShape(biases, {dim})) {
    throw std::invalid_argument(
        "Invalid shape for biases in Embedding op. Expected (" +
        std::to_string(dim) + ",).");
  }
  // Fills the vectors the op already owns, replacing whatever values make() put there.
  copyInto(embeddings, op->embeddings());
  copyInto(biases, op->biases());
  return {op, getUnaryApplyFunc<Embedding>()};
}

// --------------------------------------------------------------------- RobeZ

std::optional<py::dict> RobeZOpConverter::toParams(const OpPtr& op) const {
  auto robez = std::dynamic_pointer_cast<RobeZ>(op);
  if (!robez) {
    return std::nullopt;
  }
  const auto& kernel = robez->kernel();
  py::dict params = startParams(*this);
  params["num_embedding_lookups"] = kernel.numEmbeddingLookups();
  params["lookup_size"] = kernel.lookupSize();
  params["log_embedding_block_size"] = kernel.logEmbeddingBlockSize();
  params["reduction"] = reductionToStr(kernel.reduction());
  params["num_tokens_per_input"] = kernel.numTokensPerInput();
  params["update_chunk_size"] = kernel.updateChunkSize();
  // The seed is saved with the block because make() takes it as an argument: the rebuilt op has to
  // hash as the saved one did for the trained block to keep its meaning.
  params["hash_seed"] = kernel.hashSeed();
  params["embedding_block"] = vectorToNumpy(kernel.embeddingBlock());
  return params;
}

std::pair<OpPtr, ApplyFunc> RobeZOpConverter::fromParams(
    const py::dict& params) const {
  auto num_embedding_lookups = readUnsigned(params, "num_embedding_lookups");
  auto lookup_size = readUnsigned(params, "lookup_size");
  auto log_embedding_block_size =
      readUnsigned(params, "log_embedding_block_size");
  auto reduction = castParam<std::string>(params["reduction"], "reduction");
  // This setting may be unset: None in the dictionary becomes an empty optional and the other way
  // round. The key itself must still exist.
  auto num_tokens_per_input = castParam<std::optional<uint64_t>>(
      params["num_tokens_per_input"], "num_tokens_per_input");
  auto update_chunk_size = readUnsigned(params, "update_chunk_size");
  auto hash_seed = castParam<uint32_t>(params["hash_seed"], "hash_seed");
  auto block = readArray(params, "embedding_block");

  auto op = RobeZ::make(num_embedding_lookups, lookup_size,
                        log_embedding_block_size, reduction,
                        num_tokens_per_input, update_chunk_size, hash_seed);
  // Must stay a reference, since the copy below has to land in the op's own block. The expected
  // length is taken from the new op, as the dictionary has no key for it: if the op's block holds
  // 1024 floats, only shape (1024,) passes.
  auto& target = op->kernel().embeddingBlock();
  if (!hasShape(block, {target.size()})) {
    throw std::invalid_argument(
        "Expected embedding block to be 1D array of size " +
        std::to_string(target.size()) + ".");
  }
  copyInto(block, target);
  return {op, getUnaryApplyFunc<RobeZ>()};
}

// ----------------------------------------------------------------- LayerNorm

std::optional<py::dict> LayerNormOpConverter::toParams(const OpPtr& op) const {
  auto norm = std::dynamic_pointer_cast<LayerNorm>(op);
  if (!norm) {
    return std::nullopt;
  }
  py::dict params = startParams(*this);
  params["gamma"] = vectorToNumpy(norm->gamma());
  params["beta"] = vectorToNumpy(norm->beta());
  return params;
}

std::pair<OpPtr, ApplyFunc> LayerNormOpConverter::fromParams(
    const py::dict& params) const {
  auto gamma = readArray(params, "gamma");
  auto beta = readArray(params, "beta");
  // No dimension is stored, so the arrays can only be checked against each other. Shapes (8,) and
  // (8,) pass, while (8,) with (4,) or (1, 8) with (1, 8) is refused.
  if (gamma.ndim() != 1 || beta.ndim() != 1 || gamma.size() != beta.size()) {
    throw std::invalid_argument(
        "Expected gamma and beta to be 1D arrays of the same size.");
  }
  // The op's size is the length of gamma. The same count covers beta, which is why the equal-size
  // check has to come first.
  auto op = LayerNorm::make(gamma.data(), beta.data(),
                            static_cast<uint32_t>(gamma.size()));
  return {op, getUnaryApplyFunc<LayerNorm>()};
}

// ------------------------------------------------------------------ registry

// One line per converter.
const std::vector<OpConverterPtr> opConverterRegistry = {
    std::make_shared<FullyConnectedOpConverter>(),
    std::make_shared<EmbeddingOpConverter>(),
    std::make_shared<RobeZOpConverter>(),
    std::make_shared<LayerNormOpConverter>(),
    std::make_shared<ConcatenateOpConverter>(),
    std::make_shared<TanhOpConverter>(),
};

}  // namespace velmora::tovel::python
