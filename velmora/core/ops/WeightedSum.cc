/*
 * Computes a learned weighted sum over equally long chunks of a dense input: each output position
 * adds up its weighted counterparts from all chunks. An op must go through initOptimizer, or a
 * load that allocates gradients, before backpropagate. Samples of a batch may then add to the
 * shared weight gradients concurrently, guarded by one lock per region, and updateParameters
 * applies the result. Weights, gradients and locks are sized from the same product n_chunks x
 * chunk_size, which both readers check against the stored weights.
 */
#include <velmora/core/Adam.h>
#include <velmora/utils/FmaClones.h>
#include <velmora/core/ops/OpChecks.h>
#include <velmora/core/ops/WeightedSum.h>
#include <velmora/utils/Random.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

// clang-format off
#include <velmora/archive/BinaryArchives.h>
#include <cereal/types/polymorphic.hpp>
#include <cereal/types/string.hpp>
#include <cereal/types/vector.hpp>
// clang-format on

namespace velmora::tovel {

namespace {

// Used only for newly built ops; those read from an archive carry their own name.
uint32_t weighted_sum_counter = 0;

// Weight gradients per lock: small enough that the samples of a batch, each
// starting at its own region, seldom wait on one another.
constexpr size_t kGradientRegion = 256;

// out[j] = fma(w[c·m + j], x[c·m + j], out[j]) over chunks c in order.
VELMORA_FMA_CLONES
void weightedChunkSum(const float* w, const float* x, float* out, uint64_t n,
                      uint64_t m) {
  // The output is cleared first because the loop accumulates into it; with no chunks the result
  // stays all zeros.
  std::fill_n(out, m, 0.0f);
  // With n = 2 and m = 3, out[1] becomes w[1]·x[1] + w[4]·x[4]. The chunk order is part of the
  // result, since another order could round differently.
  for (uint64_t c = 0; c < n; c++) {
    const float* wc = w + c * m;
    const float* xc = x + c * m;
    for (uint64_t j = 0; j < m; j++) {
      out[j] = std::fma(wc[j], xc[j], out[j]);
    }
  }
}

// grad[p] = fma(x[p], g[p mod m], grad[p]) for p in [begin, end).
VELMORA_FMA_CLONES
void addWeightGradients(float* grad, const float* x, const float* g,
                        uint64_t begin, uint64_t end, uint64_t m) {
  uint64_t p = begin;
  // A region need not start on a chunk boundary, so the position within the chunk is derived from
  // begin. With m = 100 and begin = 256, j starts at 56.
  uint64_t j = begin % m;
  while (p < end) {
    // Runs up to the end of the chunk or of the range, whichever comes first. In that example with
    // end = 512 the first run is 44 long and the next starts at p = 300. Splitting into runs keeps
    // the modulo out of the inner loop.
    uint64_t run = std::min(end - p, m - j);
    for (uint64_t t = 0; t < run; t++) {
      grad[p + t] = std::fma(x[p + t], g[j + t], grad[p + t]);
    }
    p += run;
    // After the first run p lies on a chunk boundary, so later runs start at output position 0.
    j = 0;
  }
}

}  // namespace

WeightedSum::WeightedSum(uint64_t n_chunks, uint64_t chunk_size)
    : Op(nextName("weighted_sum_", weighted_sum_counter)),
      _n_chunks(n_chunks),
      _chunk_size(chunk_size) {
  // The length is checked before anything is allocated. Gradients and optimizer are left out until
  // initOptimizer.
  _weights.resize(
      checkedSampleLength(n_chunks, chunk_size, "WeightedSum input"));
  fillNormal(_weights, randomEngineDraw(), 0.0f, 0.01f);
}

// Does not compare the weight count with the shape; fromArchive does that before calling.
WeightedSum::WeightedSum(std::string name, uint64_t n_chunks,
                         uint64_t chunk_size, std::vector<float> weights)
    : Op(std::move(name)),
      _n_chunks(n_chunks),
      _chunk_size(chunk_size),
      _weights(std::move(weights)) {}

std::shared_ptr<WeightedSum> WeightedSum::make(uint64_t n_chunks,
                                               uint64_t chunk_size) {
  return std::make_shared<WeightedSum>(n_chunks, chunk_size);
}

std::shared_ptr<WeightedSum> WeightedSum::fromArchive(
    const ar::Archive& archive) {
  std::string name = archive.getAs<std::string>("name");
  uint64_t n_chunks = archive.getAs<uint64_t>("n_chunks");
  uint64_t chunk_size = archive.getAs<uint64_t>("chunk_size");
  uint32_t expected =
      checkedSampleLength(n_chunks, chunk_size, "WeightedSum input");
  auto weights = archive.get("weights")->param().moveLoadedParameter();
  checkOpType(archive, "weighted_sum");
  // Every pass indexes n_chunks x chunk_size weights.
  if (weights.size() != expected) {
    throw std::invalid_argument("Expected " + std::to_string(expected) +
                                " weights in WeightedSum archive but found " +
                                std::to_string(weights.size()) + ".");
  }
  std::shared_ptr<WeightedSum> op(new WeightedSum(
      std::move(name), n_chunks, chunk_size, std::move(weights)));
  // Without this entry the op has no optimizer until initOptimizer makes one. With it,
  // initOptimizer keeps the restored state unless told to replace it, and still allocates the
  // gradients.
  if (archive.contains("optimizer")) {
    op->_optimizer = Optimizer::fromArchive(*archive.get("optimizer"));
  }
  return op;
}

ComputationPtr WeightedSum::apply(const ComputationList& inputs) {
  if (inputs.size() != 1) {
    throw std::invalid_argument("QuantileMixing op expects a single input.");
  }
  return apply(inputs.front());
}

ComputationPtr WeightedSum::apply(const ComputationPtr& input) {
  // Only the product has to match: 3 chunks of size 4 accept any dense input of dim 12.
  if (_n_chunks * _chunk_size != input->dim()) {
    throw std::invalid_argument(
        "Cannot apply WeightedSum expecting " + std::to_string(_n_chunks) +
        " chunks of size " + std::to_string(_chunk_size) +
        " to input with dim " + std::to_string(input->dim()) + ".");
  }
  refuseSparseInput(*input, "WeightedSum");
  return Computation::make(shared_from_this(), {input});
}

void WeightedSum::forward(const ComputationList& inputs,
                          const TensorPtr& output, uint32_t index_in_batch,
                          bool /*training*/) {
  // The sample is fetched through a check against the weight count, because the kernel reads that
  // many activations without testing bounds.
  const TovelVector& in = denseSample(*inputs.at(0), index_in_batch,
                                      _weights.size(), "WeightedSum");
  TovelVector& out = output->getVector(index_in_batch);
  weightedChunkSum(_weights.data(), in.activations, out.activations, _n_chunks,
                   _chunk_size);
}

void WeightedSum::backpropagate(const ComputationList& inputs,
                                const TensorPtr& output,
                                uint32_t index_in_batch) {
  TovelVector& in = denseSample(*inputs.at(0), index_in_batch, _weights.size(),
                                "WeightedSum");
  const TovelVector& out = output->getVector(index_in_batch);
  const uint64_t total = _weights.size();
  // An op without weights has no regions either, so returning here also keeps the modulo below
  // from dividing by zero.
  if (total == 0) {
    return;
  }
  // allocateGradients sizes the gradients and the locks together, so a matching gradient size also
  // shows that the locks exist.
  if (_weight_gradients.size() != total) {
    throw std::logic_error(
        "WeightedSum needs initOptimizer before backpropagate.");
  }
  const uint64_t m = _chunk_size;
  const float* g = out.gradients;
  // Each sample starts at its own region so that concurrent samples spread
  // over the array instead of queueing behind one another.
  const size_t regions = _gradient_locks.size();
  const size_t first = index_in_batch % regions;
  // Visits every region exactly once, wrapping around at the end. With 3 regions, sample 4 starts
  // at 4 % 3 = 1 and goes 1, 2, 0.
  for (size_t step = 0; step < regions; step++) {
    size_t r = (first + step) % regions;
    uint64_t begin = r * kGradientRegion;
    // The last region may be short: with 600 weights, region 2 covers 512 to 600.
    uint64_t end = std::min<uint64_t>(begin + kGradientRegion, total);
    // The guard lives for one iteration, so a thread holds one region at a time and releases it
    // before taking the next.
    RegionLocks::Guard guard(_gradient_locks, r, r);
    addWeightGradients(_weight_gradients.data(), in.activations, g, begin, end,
                       m);
  }
  // Inputs without a gradient buffer are skipped. The region locks are not held here, since they
  // cover only the weight gradients.
  if (in.hasGradients()) {
    for (uint64_t c = 0; c < _n_chunks; c++) {
      const float* w = _weights.data() + c * m;
      float* ig = in.gradients + c * m;
      for (uint64_t j = 0; j < m; j++) {
        // Adds instead of assigning, so gradients that other ops have already left in the input
        // are kept.
        ig[j] += w[j] * g[j];
      }
    }
  }
}

void WeightedSum::checkUpdate(UpdateCheck& check, float learning_rate,
                              uint32_t train_steps) {
  check.merge(_optimizer->checkUpdate(_weights, _weight_gradients, {},
                                      learning_rate, train_steps));
}

void WeightedSum::updateParameters(float learning_rate, uint32_t train_steps) {
  if (!_optimizer) {
    throw std::logic_error(
        "WeightedSum needs initOptimizer before updateParameters.");
  }
  _optimizer->updateDense(_weights, _weight_gradients, learning_rate,
                          train_steps);
}

void WeightedSum::initOptimizer(const OptimizerFactoryPtr& optimizer_factory,
                                bool replace_existing) {
  // An existing optimizer, and with it its state, survives unless replacement is asked for. The
  // weights are presented to it as a single row.
  if (!_optimizer || replace_existing) {
    _optimizer = optimizer_factory->makeOptimizer(1, _weights.size());
  }
  // Runs even when the optimizer is kept, so any gradients accumulated so far are reset to zero.
  allocateGradients();
}

void WeightedSum::allocateGradients() {
  _weight_gradients.assign(_weights.size(), 0.0f);
  // Rounds up so that a partial region gets a lock: 600 weights give (600 + 255) / 256 = 3, and 0
  // weights give 0.
  _gradient_locks.reset((_weights.size() + kGradientRegion - 1) /
                        kGradientRegion);
}

ar::ConstArchivePtr WeightedSum::toArchive(bool with_optimizer) const {
  std::shared_ptr<const Op> owner = shared_from_this();
  auto map = baseArchive();
  map->set("type", ar::value<std::string>("weighted_sum"));
  map->set("n_chunks", ar::value<uint64_t>(_n_chunks));
  map->set("chunk_size", ar::value<uint64_t>(_chunk_size));
  // The archive gets a reference to the weights together with the owning op, which is why the op
  // must already be held by a shared_ptr.
  map->set("weights", ar::ParameterReference::make(_weights, owner));
  // The optimizer is stored only if requested and present; fromArchive treats the entry as
  // optional.
  if (with_optimizer && _optimizer) {
    map->set("optimizer", _optimizer->toArchive(owner));
  }
  return map;
}

void WeightedSum::summary(std::ostream& summary, const ComputationList& inputs,
                          const Computation& output) const {
  summary << "WeightedSum(" << name() << "): " << inputs.at(0)->name() << " -> "
          << output.name() << "[n_chunks=" << _n_chunks
          << ", chunk_size=" << _chunk_size << "]";
}

NormEntries WeightedSum::parameterAndGradNorms() const {
  NormEntries entries;
  paramNorms(_weights, "weights", entries);
  // Gradient norms are reported only once there is an optimizer.
  if (_optimizer) {
    paramNorms(_weight_gradients, "weights_grad", entries);
  }
  return entries;
}

void WeightedSum::save(ar::BinaryOutputArchive& archive) const {
  (void)archive;
  throw std::runtime_error(kLoadOnlyMessage);
}

void WeightedSum::load(ar::BinaryInputArchive& archive) {
  std::string name;
  // The fields must be read in exactly this order. The flag read last tells whether optimizer data
  // follows in the stream.
  archive(name, _n_chunks, _chunk_size, _weights, _serialize_optimizer);
  // Every pass indexes n_chunks x chunk_size weights.
  uint32_t expected =
      checkedSampleLength(_n_chunks, _chunk_size, "WeightedSum input");
  if (_weights.size() != expected) {
    throw std::invalid_argument("Expected " + std::to_string(expected) +
                                " weights in saved WeightedSum but found " +
                                std::to_string(_weights.size()) + ".");
  }
  if (_serialize_optimizer) {
    // A state marked absent leaves the weights to a fresh optimizer.
    if (auto state = AdamLegacyState::load(archive)) {
      // The moments are given the same one-row shape that initOptimizer uses.
      _optimizer = Adam::fromMoments(*state, 1, _weights.size());
    }
    // Gradients are allocated even if the state was marked absent. The optimizer then stays null,
    // and updateParameters throws until initOptimizer has run.
    allocateGradients();
  }
  // Set last, so a failed size check or state read does not rename the op.
  setName(std::move(name));
}

}  // namespace velmora::tovel

// Ties the class to the name under which saved polymorphic pointers refer to it, so the string
// must stay stable.
CEREAL_REGISTER_TYPE_WITH_NAME(velmora::tovel::WeightedSum,
                               "velmora::tovel::WeightedSum")
CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::tovel::Op,
                                     velmora::tovel::WeightedSum)
