/*
 * Supplies the default behaviour that concrete ops inherit, and turns an archive back into an op.
 * Readers are registered by type tag in one process-wide map, and loadOp picks the reader by the
 * archive's "type" entry. The whole-batch defaults fall back on the per-sample virtual calls in a
 * parallel loop, while most other hooks do nothing, so an op overrides just what concerns it. The
 * update and its preceding check pass through the same trainable gate.
 */
#include <velmora/core/Op.h>

#include <velmora/core/OpLoading.h>
#include <velmora/utils/ParallelExceptions.h>
#include <velmora/utils/QuotedText.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <unordered_map>

namespace velmora::tovel {

namespace {

// The map is a function-local static, built on first use, so registration from another source
// file's static initializer works whatever the initialization order.
std::unordered_map<std::string, OpReader>& opReaders() {
  static std::unordered_map<std::string, OpReader> readers;
  return readers;
}

}  // namespace

bool registerOpReaders(
    std::initializer_list<std::pair<const char*, OpReader>> readers) {
  for (const auto& [type, reader] : readers) {
    // Registering a tag again replaces its earlier reader.
    opReaders()[type] = reader;
  }
  // The constant result lets a registration call initialize a namespace-scope variable.
  return true;
}

OpPtr loadOp(const ar::Archive& archive) {
  const auto& type = archive.getAs<std::string>("type");
  const auto& readers = opReaders();
  auto it = readers.find(type);
  if (it == readers.end()) {
    throw std::invalid_argument("Invalid op type " + quotedText(type) + ".");
  }
  return it->second(archive);
}

void Op::updateParametersIfTrainable(float learning_rate,
                                     uint32_t train_steps) {
  if (_trainable) {
    updateParameters(learning_rate, train_steps);
  }
}

// This gate must match updateParametersIfTrainable: otherwise a frozen op's gradients could refuse
// an update that would never touch it.
void Op::checkUpdateIfTrainable(UpdateCheck& check, float learning_rate,
                                uint32_t train_steps) {
  if (_trainable) {
    checkUpdate(check, learning_rate, train_steps);
  }
}

void Op::checkUpdate(UpdateCheck& check, float learning_rate,
                     uint32_t train_steps) {
  (void)check;
  (void)learning_rate;
  (void)train_steps;
}

bool Op::computesWholeBatch(const ComputationList& inputs,
                            const TensorPtr& output) const {
  (void)inputs;
  (void)output;
  // An op that overrides this alone to return true still works, since the batch defaults loop over
  // its per-sample calls.
  return false;
}

void Op::forwardBatch(const ComputationList& inputs, const TensorPtr& output,
                      uint32_t batch_size, bool training) {
  // An exception may not leave an OpenMP loop body, so each sample runs through this collector and
  // a failure is rethrown after the loop.
  ParallelExceptions errors;
#pragma omp parallel for schedule(static) if (batch_size > 1)
  for (uint32_t i = 0; i < batch_size; i++) {
    errors.run(i, [&] { forward(inputs, output, i, training); });
  }
  errors.rethrow();
}

void Op::backpropagateBatch(const ComputationList& inputs,
                            const TensorPtr& output, uint32_t batch_size) {
  ParallelExceptions errors;
#pragma omp parallel for schedule(static) if (batch_size > 1)
  for (uint32_t i = 0; i < batch_size; i++) {
    errors.run(i, [&] { backpropagate(inputs, output, i); });
  }
  errors.rethrow();
}

void Op::checkInputs(const ComputationList& inputs) { apply(inputs); }

void Op::setSerializeOptimizer(bool should_serialize) {
  (void)should_serialize;
}

void Op::registerModel(const std::weak_ptr<Model>& model) { (void)model; }

// Zeroes in place, so buffer sizes and the pointers from gradients() stay valid.
void Op::discardGradients() {
  for (auto* buffer : gradients()) {
    std::fill(buffer->begin(), buffer->end(), 0.0f);
  }
}

NormEntries Op::parameterAndGradNorms() const { return {}; }

bool Op::takesLabelsAsInput() const { return false; }

bool Op::sparseParameterUpdatesDisabled() const { return false; }

void Op::freezeHashTables(bool insert_labels_if_not_found) {
  (void)insert_labels_if_not_found;
}

void Op::unfreezeHashTables() {}

void Op::pauseHashTableInserts(bool paused) { (void)paused; }

void Op::reconstructHashFunctions() {}

void Op::autotuneRehashRebuild(uint32_t num_batches, uint32_t batch_size) {
  (void)num_batches;
  (void)batch_size;
}

// "type" is not set here; without it, loadOp could not choose a reader.
std::shared_ptr<ar::Map> Op::baseArchive() const {
  auto map = ar::Map::make();
  map->set("name", ar::value(_name));
  return map;
}

// Increments before use, so a counter at 0 with prefix "x_" gives "x_1".
std::string Op::nextName(const char* prefix, uint32_t& counter) {
  counter++;
  return prefix + std::to_string(counter);
}

void checkOpType(const ar::Archive& archive, const std::string& expected_type) {
  const auto& type = archive.getAs<std::string>("type");
  if (type != expected_type) {
    throw std::invalid_argument("Expected op type " +
                                quotedText(expected_type) +
                                " but received type " + quotedText(type) + ".");
  }
}

// For {3, -4} the entries are 7, 5 and 4; an empty array gives three zeros.
void paramNorms(const std::vector<float>& values, const std::string& prefix,
                NormEntries& entries) {
  double l1 = 0.0;
  double l2 = 0.0;
  double linf = 0.0;
  for (float v : values) {
    float a = std::abs(v);
    l1 += a;
    l2 += static_cast<double>(v * v);
    if (a > linf) {
      linf = a;
    }
  }
  entries.emplace_back(prefix + "_l1_norm", l1);
  entries.emplace_back(prefix + "_l2_norm", std::sqrt(l2));
  entries.emplace_back(prefix + "_l_inf_norm", linf);
}

}  // namespace velmora::tovel
