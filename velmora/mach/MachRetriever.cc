/*
 * Builds a retriever from a configuration or from a saved archive, writes it back out, and removes
 * ids from its index. Either way it ends up with a state holding the bucket index and the sample
 * memory, a model that scores buckets, transforms that turn text and ids into columns, and the
 * column lists that feed the model. A fresh retriever checks its settings while it is built. A
 * loaded one reads its parts first and then checks them against each other, so a mismatch throws
 * out of the constructor. The keys toArchive writes must stay those the archive constructor reads.
 */
#include <velmora/mach/MachRetriever.h>

#include <velmora/archive/Archive.h>
#include <velmora/archive/SavedKinds.h>
#include <velmora/automl/ColumnOptions.h>
#include <velmora/automl/TransformationRoad.h>
#include <velmora/automl/ovex/MachModelOps.h>
#include <velmora/data/transformations/AddMachMemorySamples.h>
#include <velmora/data/transformations/MachLabel.h>
#include <velmora/data/transformations/MachMemory.h>
#include <velmora/data/transformations/TextTokenizer.h>
#include <velmora/utils/FileHelpers.h>

#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

namespace velmora::mach {

namespace {

const std::string kIdColumnMissing =
    "Must set the id column of the MachConfig before calling build. This can "
    "be done by calling the `id_col('column name')` method on the MachConfig.";
const std::string kTextColumnMissing =
    "Must set the text column of the MachConfig before calling build. This "
    "can be done by calling the `text_col('column name')` method on the "
    "MachConfig.";

// With no hashes an id has no buckets: training would succeed on empty
// labels while every search came back empty. More hashes than buckets
// could never be drawn distinct, nor loaded back.
void checkHashCount(uint64_t n_hashes, uint64_t n_buckets) {
  if (n_hashes == 0) {
    throw std::invalid_argument("Cannot have num_hashes=0.");
  }
  // Equality passes: 7 hashes over 7 buckets give each id every bucket, while 8 over 7 throws.
  if (n_hashes > n_buckets) {
    throw std::invalid_argument(
        "Invalid parameter: n_hashes must be at most n_buckets (" +
        std::to_string(n_buckets) + "), got " + std::to_string(n_hashes) +
        ".");
  }
}

// Makes the index and memory of a fresh retriever, both empty of documents. It runs as the
// constructor's first initializer, so its refusals come before the model is built.
data::StatePtr newState(const MachConfig& config) {
  if (!config.id_col) {
    throw std::invalid_argument(kIdColumnMissing);
  }
  // Must precede the casts below, which would silently wrap: 4294967301 buckets would become 5.
  // The hash count needs no width check of its own, since checkHashCount holds it to at most
  // n_buckets.
  config.checkWidths();
  checkHashCount(config.n_hashes, config.n_buckets);
  auto index = std::make_shared<dataset::mach::MachIndex>(
      static_cast<uint32_t>(config.n_buckets),
      static_cast<uint32_t>(config.n_hashes));
  // The memory gets the same column names that the transforms write and teach selects, so that the
  // rows it kept can be concatenated with feedback rows.
  auto memory = std::make_shared<data::MachMemory>(
      MachRetriever::kInputIndices, MachRetriever::kInputValues,
      *config.id_col, MachRetriever::kBuckets, config.max_memory_ids,
      config.max_memory_samples_per_id);
  return std::make_shared<data::State>(std::move(index), std::move(memory));
}

}  // namespace

// Members initialize in declaration order, state before model. A configuration with neither column
// set therefore reports the missing id column, and the missing text column shows only once the
// state and model exist.
MachRetriever::MachRetriever(const MachConfig& config)
    : _state(newState(config)), _model(config.buildModel()) {
  if (!config.text_col) {
    throw std::invalid_argument(kTextColumnMissing);
  }
  _text_column = *config.text_col;
  // Holds a value here, because newState has already thrown for an empty id_col.
  _id_column = *config.id_col;

  _text_transform = std::make_shared<data::TextTokenizer>(
      _text_column, kInputIndices, kInputValues,
      automl::getTextTokenizer(config.tokenizer_name),
      automl::getTextEncoder(config.contextual_encoding),
      config.lowercase_text, config.text_feature_dim);
  _id_to_buckets = std::make_shared<data::MachLabel>(_id_column, kBuckets);
  _add_mach_memory_samples = std::make_shared<data::AddMachMemorySamples>();

  _tovel_input_columns = {data::OutputColumns(kInputIndices, kInputValues)};
  // The order follows the model's two label inputs: buckets for the loss, then document ids for
  // the metrics. Neither entry names a value column; the fill type supplies the values, chosen for
  // the buckets to suit a softmax output or independent ones.
  _tovel_label_columns = {
      data::OutputColumns(kBuckets, config.softmaxOutput()
                                        ? data::ValueFillType::SumToOne
                                        : data::ValueFillType::Ones),
      data::OutputColumns(_id_column, data::ValueFillType::Ones)};
  // teach selects this list from both the feedback and the kept rows before joining them. A load
  // compares it element by element, so changing the order here makes earlier saves fail.
  _all_tovel_columns = {kInputIndices, kInputValues, kBuckets, _id_column};

  _mach_sampling_threshold = config.mach_sampling_threshold;
  _n_buckets_to_eval = static_cast<uint32_t>(config.num_buckets_to_eval);
  _freeze_hash_tables_epoch = config.freeze_hash_tables_epoch;
}

namespace {

// The saved index's bucket count is checked against the model before the
// index is built, so a damaged count cannot decide what the load allocates.
data::StatePtr stateMatching(const ar::Archive& state,
                             const tovel::ModelPtr& model) {
  automl::ovex::mach::checkOutputMatchesArchivedState(
      *automl::ovex::mach::outputLayer(model), state);
  return data::State::fromArchive(state);
}

// The state's key is looked up before the model is read, so a tree that is
// no retriever's still fails on "state" first.
tovel::ModelPtr modelAfterStateKey(const ar::Archive& archive) {
  archive.get("state");
  return tovel::Model::fromArchive(*archive.get("model"));
}

}  // namespace

// The initializers run in declaration order, so the "state" lookup and the model come before the
// other keys. _state itself stays null until the body sets it, so no initializer may call index()
// or memory(). The freeze epoch is not part of the archive, and a loaded retriever has none.
MachRetriever::MachRetriever(const ar::Archive& archive)
    : _model(modelAfterStateKey(archive)),
      _text_column(archive.getAs<std::string>("text_column")),
      _id_column(archive.getAs<std::string>("id_column")),
      _text_transform(
          data::Transformation::fromArchive(*archive.get("text_transform"))),
      _id_to_buckets(
          data::Transformation::fromArchive(*archive.get("id_to_buckets"))),
      _add_mach_memory_samples(data::Transformation::fromArchive(
          *archive.get("add_mach_memory_samples"))),
      _tovel_input_columns(
          data::OutputColumns::fromArchive(*archive.get("tovel_input_columns"))),
      _tovel_label_columns(
          data::OutputColumns::fromArchive(*archive.get("tovel_label_columns"))),
      _all_tovel_columns(
          archive.getAs<std::vector<std::string>>("all_tovel_columns")),
      _mach_sampling_threshold(archive.getAs<float>("mach_sampling_threshold")),
      _n_buckets_to_eval(
          static_cast<uint32_t>(archive.getAs<uint64_t>("n_buckets_to_eval"))),
      _freeze_hash_tables_epoch(std::nullopt) {
  // Built after the model, which its saved index must match.
  _state = stateMatching(*archive.get("state"), _model);
  // Every retriever's state holds both: search reads the index, training
  // feeds the memory. A state without them is damage, refused here rather
  // than at the first call.
  checkHashCount(index()->numHashes(), index()->outputRange());
  memory();
  checkSavedColumns();
  // The tokenizer and encoder came from the configuration's options, and
  // hold what those could give.
  const auto& text_transform = *archive.get("text_transform");
  automl::checkOptionsGive(*text_transform.get("tokenizer"),
                           *text_transform.get("encoder"));
  // As saved: the sparsity came back with the model, the index with the
  // state.
  if (automl::ovex::mach::savedSamplingFromIndex(_model,
                                                 *archive.get("model"))) {
    // Hands over the state's own index rather than a copy, so the model samples from the same
    // buckets that later inserts and erases change.
    automl::ovex::mach::sampleFromIndex(_model, index());
  }
}

void MachRetriever::checkModelShape() const {
  if (_model->inputsRef().size() != 1 || _model->labels().size() != 2 ||
      _model->losses().size() != 1) {
    throw std::invalid_argument(
        "Expected model to have single input, two labels, and one loss.");
  }
}

// Follows the columns from the user's text and id through the transforms to the model's tensors.
// The shape check comes first, because the later steps count on one input and two labels.
void MachRetriever::checkSavedColumns() const {
  checkModelShape();
  automl::TransformationRoad inputs("text_transform", {_text_transform.get()},
                                    {_text_column});
  automl::requireUserColumn(inputs, _text_column, "text_column");
  // Search reads these two columns by name.
  inputs.requireWritten(kInputIndices);
  inputs.requireWritten(kInputValues);
  // The list must be exactly this one pair; an extra entry or a swapped order is refused too.
  if (!(_tovel_input_columns == data::OutputColumnsList{data::OutputColumns(
                                    kInputIndices, kInputValues)})) {
    throw std::invalid_argument(
        "Saved tovel_input_columns do not name the columns '" +
        std::string(kInputIndices) + "' and '" + kInputValues + "'.");
  }
  inputs.checkTensors(_tovel_input_columns, _model->inputDims(), "input");

  // Takes the input road as well, since the label step runs on a table that the text transform has
  // already extended, as in upvote.
  automl::TransformationRoad labels("id_to_buckets", {_id_to_buckets.get()},
                                    {_id_column}, &inputs);
  automl::requireUserColumn(labels, _id_column, "id_column");
  labels.requireWritten(kBuckets);
  const auto& saved = _tovel_label_columns;
  // The size test comes first so that the short-circuit keeps saved[0] and saved[1] within bounds.
  // A value column is refused because the constructor makes both entries with a fill type instead.
  if (saved.size() != 2 || saved[0].indices != kBuckets || saved[0].values ||
      saved[1].indices != _id_column || saved[1].values) {
    throw std::invalid_argument(
        "Saved tovel_label_columns do not name the columns '" +
        std::string(kBuckets) + "' and '" + _id_column + "'.");
  }
  if (_all_tovel_columns != std::vector<std::string>{kInputIndices,
                                                     kInputValues, kBuckets,
                                                     _id_column}) {
    throw std::invalid_argument(
        "Saved all_tovel_columns do not list the input, bucket and id "
        "columns.");
  }
}

// Only the model's part depends on with_optimizer. A new key also needs a read in the archive
// constructor, where archives saved without it have to be considered.
ar::ConstArchivePtr MachRetriever::toArchive(bool with_optimizer) const {
  auto map = ar::Map::make();
  map->set("state", _state->toArchive());
  map->set("model", _model->toArchive(with_optimizer));
  map->set("text_column", ar::value(_text_column));
  map->set("id_column", ar::value(_id_column));
  map->set("text_transform", _text_transform->toArchive());
  map->set("id_to_buckets", _id_to_buckets->toArchive());
  map->set("add_mach_memory_samples", _add_mach_memory_samples->toArchive());
  map->set("tovel_input_columns",
           data::OutputColumns::toArchive(_tovel_input_columns));
  map->set("tovel_label_columns",
           data::OutputColumns::toArchive(_tovel_label_columns));
  map->set("all_tovel_columns", ar::value(_all_tovel_columns));
  map->set("mach_sampling_threshold", ar::value(_mach_sampling_threshold));
  // Widened because the constructor reads this key as uint64_t before narrowing it again; the two
  // types must change together.
  map->set("n_buckets_to_eval",
           ar::value(static_cast<uint64_t>(_n_buckets_to_eval)));
  return map;
}

void MachRetriever::save(const std::string& filename,
                         bool with_optimizer) const {
  // The whole tree is made before saveThroughStream is called, so a failure while gathering the
  // parts throws before any writing starts.
  auto archive = toArchive(with_optimizer);
  saveThroughStream(filename,
                    [&](std::ostream& output) { ar::serialize(archive, output); });
}

namespace {

const char* const kKindName = "MACH retriever";
// The initializer is there for its side effect: it registers the kind at program start, and
// nothing reads the flag. The listed keys are among those toArchive writes, so renaming one there
// means renaming it here.
[[maybe_unused]] const bool kKindAdded = ar::addTreeKind(
    kKindName, /* headed= */ false,
    {"state", "model", "text_column", "id_column"});

}  // namespace

std::shared_ptr<MachRetriever> MachRetriever::load(
    const std::string& filename) {
  return loadThroughStream(filename, kKindName, [](std::istream& input) {
    // The checks all sit in the constructor, so a caller gets either a complete retriever or an
    // exception. The deserialized archive is a temporary that lives until construction ends.
    return std::make_shared<MachRetriever>(*ar::deserialize(input));
  });
}

// The const covers the shared pointer, not the index behind it: erase and clear change the index
// through this same accessor.
const std::shared_ptr<dataset::mach::MachIndex>& MachRetriever::index() const {
  return _state->machIndex();
}

const data::MachMemoryPtr& MachRetriever::memory() const {
  return _state->machMemory();
}

void MachRetriever::erase(const std::vector<uint32_t>& ids) {
  // An empty list looks nothing up, not even the index.
  if (!ids.empty()) {
    index()->erase(ids);
  }
}

// Addresses the index alone. The model's weights and the rows held by the memory are left as they
// are, so teach can still draw on those rows afterwards.
void MachRetriever::clear() { index()->clear(); }

}  // namespace velmora::mach
