/*
 * Classifies graph nodes by pairing a featurizer, which turns samples and data sources into
 * tensors, with a classifier that owns the network. Training and evaluation go from data source to
 * loader to classifier, while prediction featurizes the samples directly and skips the loader. The
 * network has two inputs, hashed features and neighbour ids, which are joined before the last
 * hidden layer. Graph calls touch only the featurizer, so they leave the weights alone. Both
 * halves are saved and restored together, because a model is only usable with a featurizer that
 * agrees with it.
 */
#include <velmora/automl/python/OVEXGraphClassifier.h>

#include <velmora/automl/ovex/BackendNetworks.h>
#include <velmora/automl/python/OlderBackendLayout.h>
#include <velmora/core/Adam.h>
#include <velmora/core/ComparativeLoss.h>
#include <velmora/core/Input.h>
#include <velmora/core/ops/Concatenate.h>
#include <velmora/core/ops/FullyConnected.h>
#include <velmora/core/ops/RobeZ.h>
#include <velmora/core/sampling/RandomSamplingConfig.h>
#include <velmora/data/transformations/GraphInfo.h>
#include <velmora/utils/Exceptions.h>
#include <velmora/utils/Random.h>

#include <limits>

namespace velmora::automl::ovex {

namespace {

// The featurizer hashes node and neighbour features into this range,
// whatever input_dim the options give.
constexpr uint32_t kFeatureHashRange = 100000;
// Width of both hidden layers. The output layer takes it as its input size, so the layer before it
// must keep this width.
constexpr uint32_t kHiddenDim = 256;

}  // namespace

// Builds an untrained network for the given class count. The dimension is checked first, before
// any layer is allocated with it.
tovel::ModelPtr OVEXGraphClassifier::createModel(uint32_t n_target_classes) {
  checkModelDimension(n_target_classes, "output dimension");
  auto features = tovel::Input::make(kFeatureHashRange);
  // Neighbour ids are tokens for a hashed embedding, not positions.
  auto neighbours = tovel::Input::make(std::numeric_limits<uint32_t>::max());

  // The number of neighbours varies from node to node, so no token count is fixed, and averaging
  // gives a vector of the same size for any count. The log block size of 20 means 2^20 = 1048576
  // entries. The seed is drawn from the random engine instead of being a constant.
  auto neighbour_embedding =
      tovel::RobeZ::make(/* num_embedding_lookups= */ 4, /* lookup_size= */ 128,
                         /* log_embedding_block_size= */ 20, "average",
                         /* num_tokens_per_input= */ std::nullopt,
                         /* update_chunk_size= */ 4, randomEngineDraw())
          ->apply(neighbours);

  // The input size must equal that of the features input, hence the shared constant. At sparsity
  // 1.0 every neuron is computed, so there is nothing to sample and the sampling config is null.
  auto feature_layer =
      tovel::FullyConnected::make(kHiddenDim, kFeatureHashRange,
                                  /* sparsity= */ 1.0f, "relu",
                                  /* sampling= */ nullptr, /* use_bias= */ true,
                                  /* rebuild_hash_tables= */ 4,
                                  /* reconstruct_hash_functions= */ 100)
          ->apply(features);

  auto joined =
      tovel::Concatenate::make()->apply({feature_layer, neighbour_embedding});

  // The input size is read from the joined tensor, so a change to the embedding's shape needs no
  // edit here. This is the one sparse layer: 0.5 of 256 neurons leaves 128 active when it runs
  // sparsely, which is why it alone is given a sampling config.
  auto hidden =
      tovel::FullyConnected::make(
          kHiddenDim, joined->dim(), /* sparsity= */ 0.5f, "relu",
          std::make_shared<tovel::RandomSamplingConfig>(), /* use_bias= */ true,
          /* rebuild_hash_tables= */ 4, /* reconstruct_hash_functions= */ 100)
          ->apply(joined);

  auto output =
      tovel::FullyConnected::make(n_target_classes, kHiddenDim,
                                  /* sparsity= */ 1.0f, "softmax",
                                  /* sampling= */ nullptr, /* use_bias= */ true,
                                  /* rebuild_hash_tables= */ 4,
                                  /* reconstruct_hash_functions= */ 100)
          ->apply(hidden);

  // Labels have the same width as the output because the loss compares the two class by class.
  // With 3 classes, both have dimension 3.
  auto labels = tovel::Input::make(n_target_classes);
  auto loss = tovel::CategoricalCrossEntropy::make(output, labels);

  // Inputs are matched by position, so a batch must supply features first and neighbours second.
  // Swapping them would feed neighbour ids to a layer that accepts indices below 100000 only.
  return tovel::Model::make({features, neighbours}, {output}, {loss},
                            /* extra_labels= */ {},
                            tovel::AdamFactory::make(0.9f, 0.999f, 1e-7f));
}

OVEXGraphClassifier::OVEXGraphClassifier(
    const ColumnDataTypes& data_types, const std::string& target,
    uint32_t n_target_classes, bool integer_target,
    const TabularOptions& tabular_options) {
  // Rejected before either member is built, so an unsupported target costs no model allocation.
  if (!integer_target) {
    throw exceptions::NotImplemented(
        "We do not yet support non integer classes on graphs.");
  }
  // The featurizer and the network get the same class count, which keeps the label range and the
  // output width in step.
  _featurizer = std::make_shared<GraphFeaturizer>(
      data_types, target, n_target_classes, tabular_options);
  _classifier = std::make_shared<utils::Classifier>(
      createModel(n_target_classes), /* freeze_hash_tables= */ false);
}

// Mirrors toArchive: the classifier reads the top level of the archive, and the featurizer reads
// the nested "featurizer" entry. Neither initialiser uses the other member, so their order does
// not matter.
OVEXGraphClassifier::OVEXGraphClassifier(const ar::Archive& archive)
    : _classifier(utils::Classifier::fromArchive(archive)),
      _featurizer(GraphFeaturizer::fromArchive(*archive.get("featurizer"))) {}

py::object OVEXGraphClassifier::train(
    const dataset::DataSourcePtr& data, float learning_rate, uint32_t epochs,
    const std::vector<std::string>& train_metrics,
    const dataset::DataSourcePtr& val_data,
    const std::vector<std::string>& val_metrics,
    const std::vector<CallbackPtr>& callbacks, TrainOptions options,
    const tovel::DistributedCommPtr& comm, const py::dict& kwargs) {
  (void)kwargs;
  // Training rows are shuffled, with the buffer size and seed taken from the options, so a caller
  // can fix the seed. An unset batch size falls back to the default.
  auto train_loader = _featurizer->getDataLoader(
      data, options.batch_size.value_or(kDefaultBatchSize), /* shuffle= */ true,
      options.verbose, options.shuffle_config.min_vecs_in_buffer,
      options.shuffle_config.seed);

  // Stays null when there is no validation data, and is passed to the classifier that way.
  // Validation keeps the source order and uses the default batch size even if the options set
  // another for training.
  data::LoaderPtr val_loader;
  if (val_data) {
    val_loader = _featurizer->getDataLoader(
        val_data, kDefaultBatchSize, /* shuffle= */ false, options.verbose,
        kShuffleBufferSize, randomEngineDraw());
  }
  return _classifier->train(train_loader, epochs, train_metrics, val_loader,
                            val_metrics, callbacks, options, learning_rate,
                            comm);
}

py::object OVEXGraphClassifier::evaluate(
    const dataset::DataSourcePtr& data, const std::vector<std::string>& metrics,
    bool sparse_inference, bool verbose, const py::dict& kwargs) {
  (void)kwargs;
  auto loader = _featurizer->getDataLoader(
      data, kDefaultBatchSize,
      /* shuffle= */ false, verbose, kShuffleBufferSize, randomEngineDraw());
  return _classifier->evaluate(loader, metrics, sparse_inference, verbose);
}

py::object OVEXGraphClassifier::predict(const MapInput& sample,
                                        bool sparse_inference,
                                        bool return_predicted_class,
                                        std::optional<uint32_t> top_k) {
  // The single flag tells the classifier that this is one sample and not a batch; predictBatch
  // passes false through the same call.
  return _classifier->predict(_featurizer->featurizeInput(sample),
                              sparse_inference, return_predicted_class,
                              /* single= */ true, top_k);
}

py::object OVEXGraphClassifier::predictBatch(const MapInputBatch& samples,
                                             bool sparse_inference,
                                             bool return_predicted_class,
                                             std::optional<uint32_t> top_k) {
  return _classifier->predict(_featurizer->featurizeInputBatch(samples),
                              sparse_inference, return_predicted_class,
                              /* single= */ false, top_k);
}

// The featurizer and model are restored separately, so each can load without error and still not
// fit the other. This compares them and belongs after both are in place.
void OVEXGraphClassifier::checkLoaded() const {
  _featurizer->checkAgreement(*_classifier->model());
}

ar::ConstArchivePtr OVEXGraphClassifier::toArchive(bool with_optimizer) {
  auto map = _classifier->toArchive(with_optimizer);
  // The classifier's own archive is extended in place, so these two keys sit beside its entries
  // and must not clash with them. The constructor above looks up "featurizer" by this exact name.
  map->set("type", ar::Value<std::string>::make("ovex_graph"));
  map->set("featurizer", _featurizer->toArchive());
  return map;
}

void OVEXGraphClassifier::indexNodes(const dataset::DataSourcePtr& source) {
  _featurizer->index(source);
}

// Empties the graph only; the trained weights and the rest of the featurizer are kept.
void OVEXGraphClassifier::clearGraph() {
  // The state refuses when it holds no graph.
  _featurizer->state()->graph()->clear();
}

// ------------------------------------------------------------ older body

void OVEXGraphClassifier::save(ar::BinaryOutputArchive& archive,
                              uint32_t class_version) const {
  // The head goes before the members, and load reads in the same order. Moving or adding a field
  // on one side only would misread everything after it.
  writeOlderHead(archive, class_version, kOlderClassVersion,
                 "OVEX_GRAPH_CLASSIFIER");
  archive(_classifier, _featurizer);
}

void OVEXGraphClassifier::load(ar::BinaryInputArchive& archive, uint32_t class_version) {
  readOlderHead(archive, class_version, kOlderClassVersion,
                "OVEX_GRAPH_CLASSIFIER");
  archive(_classifier, _featurizer);
  // Runs after the read because that is what fills the pointers. A stored null in either one makes
  // the condition false, so the check covers both.
  requireOlderFields(_classifier && _featurizer, "graph");
}

}  // namespace velmora::automl::ovex

VELMORA_REGISTER_VERSIONED_OLDER_BACKEND(OVEXGraphClassifier)
