/*
 * Checks a request's arguments and passes the work on: decoding goes to a BeamSearchDecoder that
 * holds a share of the model, training goes to the backend. Bad arguments are refused before a
 * decoder is built. Saving and loading move the backend, the two token sets and the threshold
 * through one archive, in a fixed order.
 */
#include <velmora/generative/GenerativeModel.h>

#include <velmora/archive/BinaryArchives.h>
#include <velmora/archive/SavedKinds.h>
#include <velmora/utils/BoundText.h>
#include <velmora/utils/FileHelpers.h>
#include <velmora/utils/ParameterCheck.h>

#include <cereal/types/polymorphic.hpp>
#include <cereal/types/unordered_set.hpp>

#include <cmath>
#include <stdexcept>
#include <utility>

namespace velmora::tovel {

namespace {

// Checked before a decoder exists: width 0 has nothing to keep, and such a
// temperature turns every row into NaN. A temperature whose reciprocal is
// not a finite float (below about 2.9e-39) stays refused, as it always was.
void checkDecodingArguments(size_t beam_width,
                            const std::optional<float>& temperature) {
  // Shared by generate and streamingGenerate, so both refuse the same values. An absent
  // temperature skips the two checks below.
  if (beam_width == 0) {
    throw std::invalid_argument("Beam width must be at least 1.");
  }
  if (temperature && !(std::isfinite(*temperature) && *temperature > 0.0f)) {
    throw std::invalid_argument("Temperature must be a positive finite number.");
  }
  // A value of 1e-40 passes the check above as a tiny positive float, but its reciprocal of 1e40
  // is beyond the float maximum of about 3.4e38 and becomes infinity.
  if (temperature && !std::isfinite(1.0f / *temperature)) {
    throw std::invalid_argument(
        "Temperature is too small: 1 / temperature must be a finite "
        "single-precision number.");
  }
}

// The user's ids, refused by the argument's name before the backend meets
// them.
void checkTokens(const std::vector<uint32_t>& ids, const char* name,
                 uint64_t vocab_size) {
  // Stops at the first bad id and names it. With a vocabulary of 100, id 99 passes and id 100 is
  // refused; an empty list passes.
  for (uint32_t id : ids) {
    if (id >= vocab_size) {
      throw std::invalid_argument(
          std::string(name) + ": " +
          notBelow("token id", id, "the vocabulary size", vocab_size,
                   "token ids"));
    }
  }
}

}  // namespace

void GenerativeModel::checkInput(const std::vector<uint32_t>& input_tokens,
                                 const std::vector<uint32_t>& prompt) const {
  checkTokens(input_tokens, "input_tokens", _backend->vocabSize());
  checkTokens(prompt, "prompt", _backend->vocabSize());
}

GenerativeModel::GenerativeModel(GenerativeBackendPtr backend,
                                 std::unordered_set<uint32_t> exempt_repeat_tokens,
                                 std::unordered_set<uint32_t> gated_repeat_tokens,
                                 float repeat_threshold)
    : _backend(std::move(backend)),
      _exempt_repeat_tokens(std::move(exempt_repeat_tokens)),
      _gated_repeat_tokens(std::move(gated_repeat_tokens)),
      _repeat_threshold(repeat_threshold) {}

// Uses max_predictions as the chunk size too, so a single call to next runs the whole request.
std::vector<uint32_t> GenerativeModel::generate(
    const std::vector<uint32_t>& input_tokens, std::vector<uint32_t> prompt,
    size_t max_predictions, size_t beam_width,
    std::optional<float> temperature) {
  // Throws std::bad_weak_ptr unless a shared_ptr owns this model, so an instance on the stack
  // cannot generate.
  auto self = shared_from_this();
  checkDecodingArguments(beam_width, temperature);
  checkInput(input_tokens, prompt);
  BeamSearchDecoder decoder(std::move(self), std::move(prompt), input_tokens,
                            max_predictions, max_predictions, beam_width,
                            temperature);
  auto ids = decoder.next();
  // The decoder returns nothing when there is no step to run, as with max_predictions 0; the
  // caller then gets an empty list.
  return ids ? std::move(*ids) : std::vector<uint32_t>{};
}

BeamSearchDecoder GenerativeModel::streamingGenerate(
    const std::vector<uint32_t>& input_tokens, std::vector<uint32_t> prompt,
    size_t prediction_chunk_size, size_t max_predictions, size_t beam_width,
    std::optional<float> temperature) {
  // The decoder keeps this share, so it remains usable after the caller drops its own handle to
  // the model.
  auto self = shared_from_this();
  // Checked here and not in the decoder's first step, so a bad argument fails at the call itself.
  checkDecodingArguments(beam_width, temperature);
  checkInput(input_tokens, prompt);
  return BeamSearchDecoder(std::move(self), std::move(prompt), input_tokens,
                           prediction_chunk_size, max_predictions, beam_width,
                           temperature);
}

MetricHistory GenerativeModel::train(
    const dataset::DataSourcePtr& train_data, float learning_rate,
    uint32_t epochs, size_t batch_size,
    const std::vector<std::string>& train_metrics,
    const dataset::DataSourcePtr& val_data,
    const std::vector<std::string>& val_metrics,
    std::optional<size_t> max_in_memory_batches,
    const std::vector<callbacks::CallbackPtr>& callbacks,
    const DistributedCommPtr& comm) {
  // These checks come before the restarts, so a call refused by them leaves the position of both
  // sources untouched.
  checkLearningRate(learning_rate);
  if (batch_size == 0) {
    throw std::invalid_argument("Batch size must be at least 1.");
  }
  train_data->restart();
  // Validation data is optional, and a null source reaches the backend as it is.
  if (val_data) {
    val_data->restart();
  }
  return _backend->train(train_data, learning_rate, epochs, batch_size,
                         train_metrics, val_data, val_metrics,
                         max_in_memory_batches, callbacks, comm);
}

std::shared_ptr<Model> GenerativeModel::model() const {
  return _backend->model();
}

void GenerativeModel::save(const std::string& path) const {
  saveThroughStream(path, [this](std::ostream& output) { saveStream(output); });
}

namespace {

// The file begins with the backend, by its class name.
const char* const kKindName = "generative model";
// Runs during static initialisation for its side effect; the bool merely gives the call a place to
// stand. The names must equal those the backend classes are registered under, and a new backend
// class needs its name added here.
[[maybe_unused]] const bool kKindAdded = ar::addNamedKind(
    kKindName, /* headed= */ false,
    {"velmora::tovel::DyadicModel", "velmora::tovel::ContextualModel"});

}  // namespace

std::shared_ptr<GenerativeModel> GenerativeModel::load(
    const std::string& path) {
  return loadThroughStream(path, kKindName, &GenerativeModel::loadStream);
}

void GenerativeModel::saveStream(std::ostream& output) const {
  // Reading takes these four fields in the same order, so any change here must be mirrored in
  // loadStream.
  ar::BinaryOutputArchive archive(output);
  archive(_backend, _exempt_repeat_tokens, _gated_repeat_tokens,
          _repeat_threshold);
}

std::shared_ptr<GenerativeModel> GenerativeModel::loadStream(
    std::istream& input) {
  // The default constructor is private, which rules out make_shared. Ownership by a shared_ptr is
  // also what lets the loaded model call shared_from_this.
  std::shared_ptr<GenerativeModel> model(new GenerativeModel());
  ar::BinaryInputArchive archive(input);
  archive(model->_backend, model->_exempt_repeat_tokens,
          model->_gated_repeat_tokens, model->_repeat_threshold);
  // Generation and training would have nothing to call.
  if (!model->_backend) {
    throw std::invalid_argument("Saved generative model holds no backend.");
  }
  return model;
}

}  // namespace velmora::tovel
