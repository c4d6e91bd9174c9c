/*
 * Trains and runs a network that predicts a sequence of tokens, writing each predicted token back
 * into the sample before asking for the next. The output width has to follow from max_length and
 * the target vocabulary, because decode finds position k by its offset in the output row. predict
 * and predictBatch share decode, which runs the network once per position over the whole batch.
 * toArchive and the archive constructor must agree on their keys, while load depends on the order
 * of the stored fields.
 */
#include <velmora/automl/python/OVEXRecurrentClassifier.h>

#include <velmora/automl/python/OlderBackendLayout.h>

#include <velmora/automl/ovex/BackendNetworks.h>
#include <velmora/automl/python/Classifier.h>
#include <velmora/core/train/MetricList.h>
#include <velmora/text/StringManipulation.h>
#include <velmora/utils/Random.h>

#include <functional>
#include <limits>
#include <stdexcept>

namespace velmora::automl::ovex {

namespace {

// Put into the result when the chosen neuron has no vocabulary string behind it; the sequence ends
// right after it.
const char* const kUnseenClass = "[UNSEEN CLASS]";
constexpr uint64_t kMaxU32 = std::numeric_limits<uint32_t>::max();

// max_length blocks of V + 1 neurons; refused when the network's 32-bit
// dimension could not hold them.
uint32_t outputDim(uint64_t max_length, uint64_t vocab_size) {
  // Dividing the limit avoids a product that could itself overflow. With 65535 tokens a block has
  // 65536 neurons and the quotient is 65535, so a max_length of 65535 passes and 65536 is refused.
  // The first test also keeps vocab_size + 1 within 32 bits, which the block size in decode relies
  // on.
  if (vocab_size >= kMaxU32 || max_length > kMaxU32 / (vocab_size + 1)) {
    throw std::invalid_argument(
        "max_length " + std::to_string(max_length) + " times " +
        std::to_string(vocab_size + 1) +
        " output neurons per position does not fit in 32 bits.");
  }
  return static_cast<uint32_t>(max_length * (vocab_size + 1));
}

void refuseSparseInference(bool sparse_inference) {
  if (sparse_inference) {
    throw std::invalid_argument(
        "OVEX cannot use sparse inference when doing recurrent "
        "classification.");
  }
}

// The lowest of the highest-scoring neurons of block k, as a local id.
uint32_t blockArgmax(const TovelVector& row, uint32_t k, uint32_t block) {
  // Widened before multiplying, so the offset cannot wrap in 32 bits. With blocks of 5, position 2
  // covers neurons 10 to 14 and needs a row of at least 15.
  uint64_t begin = static_cast<uint64_t>(k) * block;
  // Only in a dense row does the index into activations equal the neuron's number, which the loop
  // below relies on.
  if (!row.isDense() || begin + block > row.len) {
    throw std::runtime_error(
        "The model's output is too narrow for the target sequence.");
  }
  uint32_t best = 0;
  for (uint32_t i = 1; i < block; i++) {
    // The strict comparison keeps the earlier neuron on a tie: scores 0.2, 0.7, 0.7 give 1.
    if (row.activations[begin + i] > row.activations[begin + best]) {
      best = i;
    }
  }
  return best;
}

}  // namespace

OVEXRecurrentClassifier::OVEXRecurrentClassifier(
    const ColumnDataTypes& data_types,
    const UserTemporalRelationships& temporal_relationships,
    const std::string& target, const SequenceDataTypePtr& target_type,
    uint32_t n_target_classes, const TabularOptions& tabular_options,
    const std::optional<std::string>& model_config, const OptionMap& options)
    : _target_name(target), _target(target_type) {
  if (!temporal_relationships.empty()) {
    throw std::invalid_argument(
        "OVEX does not support temporal tracking when doing recurrent "
        "classification.");
  }
  // Built before the network, because the output width depends on the vocabulary size reported by
  // its recurrence augmentation.
  _featurizer = std::make_shared<RecurrentFeaturizer>(
      data_types, target, target_type, n_target_classes, tabular_options);
  uint32_t output_dim =
      outputDim(*_target->max_length,
                _featurizer->recurrenceAugmentation()->targetVocabSize());

  // A config file replaces the default architecture, so embedding_dimension and use_tanh are read
  // only without one; freeze_hash_tables is read either way.
  if (model_config) {
    _model = modelFromConfigFile({tabular_options.input_dim}, output_dim,
                                 *model_config, /* mach= */ false);
  } else {
    auto hidden_dim =
        options.get<uint32_t>("embedding_dimension", "integer", 512);
    bool use_tanh = options.get<bool>("use_tanh", "bool", false);
    _model = defaultModel(tabular_options.input_dim, hidden_dim, output_dim,
                          /* use_sigmoid_bce= */ false, use_tanh,
                          /* hidden_bias= */ true, /* output_bias= */ true,
                          /* mach= */ false,
                          /* normalize_embeddings= */ false);
  }
  _freeze_hash_tables =
      options.get<bool>("freeze_hash_tables", "boolean", true);
}

OVEXRecurrentClassifier::OVEXRecurrentClassifier(const ar::Archive& archive)
    : _target_name(archive.getAs<std::string>("target_name")) {
  char delimiter = archive.getAs<char>("target_delimiter");
  std::optional<uint32_t> max_length;
  if (auto stored = archive.getOpt<uint64_t>("max_length")) {
    // Narrowing would read 2^32 as 0 and 2^32 + 1 as 1.
    if (*stored > kMaxU32) {
      throw std::invalid_argument("Sequence max_length cannot be above " +
                                  std::to_string(kMaxU32) + ".");
    }
    max_length = static_cast<uint32_t>(*stored);
  }
  _target = std::make_shared<SequenceDataType>(delimiter, max_length);
  _model = tovel::Model::fromArchive(*archive.get("model"));
  _featurizer = RecurrentFeaturizer::fromArchive(*archive.get("featurizer"));
  _freeze_hash_tables = archive.getAs<bool>("freeze_hash_tables");

  // Decoding reads max_length blocks of the first output.
  if (max_length) {
    // A wrong width would otherwise show only during decoding, as an error or as scores taken from
    // the wrong block. With max_length 3 and a vocabulary of 4, the first output must have 3 * 5 =
    // 15 neurons.
    uint32_t expected = outputDim(
        *max_length, _featurizer->recurrenceAugmentation()->targetVocabSize());
    if (_model->outputs().empty() ||
        _model->outputs().front()->dim() != expected) {
      throw std::invalid_argument(
          "The saved model's output does not match max_length " +
          std::to_string(*max_length) + " and the target vocabulary.");
    }
  }
}

py::object OVEXRecurrentClassifier::train(
    const dataset::DataSourcePtr& data, float learning_rate, uint32_t epochs,
    const std::vector<std::string>& train_metrics,
    const dataset::DataSourcePtr& val_data,
    const std::vector<std::string>& val_metrics,
    const std::vector<CallbackPtr>& callbacks, TrainOptions options,
    const tovel::DistributedCommPtr& comm, const py::dict& /*kwargs*/) {
  // Stays null without validation data and is passed to trainModel in that state.
  data::LoaderPtr val_loader;
  if (val_data) {
    // Validation rows are not shuffled and come in batches of the default size, whatever
    // batch_size the options hold.
    val_loader = _featurizer->getDataLoader(
        val_data, kDefaultBatchSize, /* shuffle= */ false, options.verbose,
        kShuffleBufferSize, randomEngineDraw());
  }
  // The caller's buffer size and seed govern the training data only; the validation loader takes
  // its own draw from the random engine.
  auto train_loader = _featurizer->getDataLoader(
      data, options.batch_size.value_or(kDefaultBatchSize), /* shuffle= */ true,
      options.verbose, options.shuffle_config.min_vecs_in_buffer,
      options.shuffle_config.seed);

  return utils::trainModel(
      _model, _freeze_hash_tables, train_loader, epochs,
      tovel::metrics::fromMetricNames(_model, train_metrics, "train_"),
      val_loader, tovel::metrics::fromMetricNames(_model, val_metrics, "val_"),
      callbacks, options, learning_rate, comm);
}

py::object OVEXRecurrentClassifier::evaluate(
    const dataset::DataSourcePtr& data, const std::vector<std::string>& metrics,
    bool sparse_inference, bool verbose, const py::dict& /*kwargs*/) {
  refuseSparseInference(sparse_inference);
  auto loader = _featurizer->getDataLoader(data, kDefaultBatchSize,
                                           /* shuffle= */ false, verbose,
                                           kShuffleBufferSize,
                                           randomEngineDraw());
  return utils::evaluateModel(
      _model, loader, tovel::metrics::fromMetricNames(_model, metrics, "val_"),
      /* sparse_inference= */ false, verbose);
}

py::object OVEXRecurrentClassifier::predict(
    const MapInput& sample, bool sparse_inference,
    bool /*return_predicted_class*/, std::optional<uint32_t> /*top_k*/) {
  refuseSparseInference(sparse_inference);
  // decode returns one string per sample, so the batch of one always has a front element.
  return py::str(decode({sample}, /* single= */ true).front());
}

py::object OVEXRecurrentClassifier::predictBatch(
    const MapInputBatch& samples, bool sparse_inference,
    bool /*return_predicted_class*/, std::optional<uint32_t> /*top_k*/) {
  refuseSparseInference(sparse_inference);
  // Results keep the order of the samples, and an empty batch gives an empty list.
  auto decoded = decode(samples, /* single= */ false);
  py::list result;
  for (const auto& sequence : decoded) {
    result.append(py::str(sequence));
  }
  return std::move(result);
}

std::vector<std::string> OVEXRecurrentClassifier::decode(
    const MapInputBatch& samples, bool single) const {
  const uint64_t vocab_size =
      _featurizer->recurrenceAugmentation()->targetVocabSize();
  // With a vocabulary of 4 a block has 5 neurons: local ids 0 to 3 stand for tokens and 4 ends the
  // sequence.
  const uint32_t block = static_cast<uint32_t>(vocab_size + 1);
  // Before any training no target has been read: every token is unseen.
  dataset::ThreadSafeVocabularyPtr vocab;
  if (_featurizer->hasVocabulary()) {
    vocab = _featurizer->vocabulary();
    // The maximum size is the divisor of the modulo below, so an unset or zero value is stopped
    // here.
    if (!vocab->maxSize() || *vocab->maxSize() == 0) {
      throw std::invalid_argument(
          "The target vocabulary must have a maximum size.");
    }
  }

  // A copy, since predicted tokens are written into the target column and the caller's samples
  // must stay as given.
  MapInputBatch inputs = samples;
  for (auto& input : inputs) {
    // Replaces any target the caller supplied, so that decoding starts from an empty prefix and a
    // known answer cannot steer it.
    input[_target_name] = "";
  }
  std::vector<std::vector<std::string>> tokens(samples.size());
  std::vector<bool> finished(samples.size(), false);
  // Matches the number of false entries in finished, so the loop stops early once every sequence
  // has ended; an empty batch never enters it.
  size_t unfinished = samples.size();
  // Without a maximum length no position is decoded and each sample yields an empty string.
  const uint32_t max_length = _target->max_length.value_or(0);

  for (uint32_t k = 0; k < max_length && unfinished > 0; k++) {
    // Features are rebuilt at each position, because the target column has grown by the tokens of
    // the previous step.
    auto features = single ? _featurizer->featurizeInput(inputs.front())
                           : _featurizer->featurizeInputBatch(inputs);
    auto output = _model->forward(features, /* use_sparsity= */ false).at(0);
    // Rows are matched to samples by index below. Finished samples stay in the batch for the same
    // reason: dropping one would shift the rows after it.
    if (output->batchSize() != inputs.size()) {
      throw std::runtime_error("The model returned " +
                               std::to_string(output->batchSize()) +
                               " rows for " + std::to_string(inputs.size()) +
                               " samples.");
    }
    for (size_t j = 0; j < inputs.size(); j++) {
      if (finished[j]) {
        continue;
      }
      uint32_t local = blockArgmax(output->getVector(j), k, block);
      // Tested before the modulo: with a vocabulary and a maximum size of 4, the end neuron 4
      // would otherwise wrap to id 0 and be read as a token.
      if (local == vocab_size) {
        finished[j] = true;
        unfinished--;
        continue;
      }
      // Folds the local id into the vocabulary's range: with a maximum size of 4, local id 6
      // becomes 2. Without a vocabulary the id is kept as it is and marked unseen next.
      uint32_t id = vocab ? local % *vocab->maxSize() : local;
      // The vocabulary may hold fewer strings than its maximum: with 3 stored out of 4, id 3 has
      // no string and must not reach getString.
      bool unseen = !vocab || id >= vocab->size();
      std::string token = unseen ? kUnseenClass : vocab->getString(id);
      auto& column = inputs[j][_target_name];
      // The delimiter goes only between tokens, so the column reads "a" after one step and, with a
      // comma, "a,b" after two.
      if (!column.empty()) {
        column += _target->delimiter;
      }
      column += token;
      // Moved from only after the column has taken its copy; swapping the two steps could append
      // an empty token.
      tokens[j].push_back(std::move(token));
      // Fed back, a placeholder would be read as a token of its own.
      if (unseen) {
        finished[j] = true;
        unfinished--;
      }
    }
  }

  std::vector<std::string> decoded;
  decoded.reserve(samples.size());
  for (const auto& sequence : tokens) {
    // A sequence that ended at its first position has no tokens and joins to an empty string.
    decoded.push_back(
        text::join(sequence, std::string(1, _target->delimiter)));
  }
  return decoded;
}

void OVEXRecurrentClassifier::checkLoaded() const {
  // Dereferences both the network and the featurizer, so it may run only after a constructor or
  // load has set them.
  _featurizer->checkAgreement(*_model, _target_name);
}

ar::ConstArchivePtr OVEXRecurrentClassifier::toArchive(bool with_optimizer) {
  auto map = ar::Map::make();
  map->set("type", ar::value(std::string("ovex_recurrent")));
  // The network is the only part that with_optimizer affects.
  map->set("model", _model->toArchive(with_optimizer));
  map->set("featurizer", _featurizer->toArchive());
  map->set("target_name", ar::value(_target_name));
  map->set("target_delimiter", ar::value(_target->delimiter));
  // An unset length is left out, and the archive constructor reads the absent key as unset again.
  // It is widened because that constructor asks for a 64-bit value before narrowing it.
  if (_target->max_length) {
    map->set("max_length",
             ar::value(static_cast<uint64_t>(*_target->max_length)));
  }
  map->set("freeze_hash_tables", ar::value(_freeze_hash_tables));
  return map;
}

void OVEXRecurrentClassifier::verifyCanDistribute() {
  throw std::invalid_argument(
      "OVEX with a sequence target currently does not support distributed "
      "training.");
}

// ------------------------------------------------------------ older body

void OVEXRecurrentClassifier::save(ar::BinaryOutputArchive& archive,
                                  uint32_t class_version) const {
  writeOlderHead(archive, class_version, kOlderClassVersion,
                 "OVEX_RECURRENT_CLASSIFIER");
  archive(_target_name, _target);
  // The head and target have already been handed to the archive when this throws, so what the
  // stream holds is incomplete.
  throw std::runtime_error(tovel::kLoadOnlyMessage);
}

void OVEXRecurrentClassifier::load(ar::BinaryInputArchive& archive, uint32_t class_version) {
  readOlderHead(archive, class_version, kOlderClassVersion,
                "OVEX_RECURRENT_CLASSIFIER");
  // The binary form carries no field names, so the reads must keep the stored order: target name,
  // target, network, featurizer, then the hash-table flag.
  archive(_target_name, _target);
  _model = loadOlderModelPointer(archive);
  archive(_featurizer, _freeze_hash_tables);
  // A stored pointer can be null, and the other methods dereference the target and the featurizer
  // without testing them.
  requireOlderFields(_target && _featurizer, "sequence");
}

}  // namespace velmora::automl::ovex

VELMORA_REGISTER_VERSIONED_OLDER_BACKEND(OVEXRecurrentClassifier)
