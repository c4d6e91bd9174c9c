// The MACH backend: construction from options, training into the index,
// decoding, bucket queries, the saved form and the refusals.

#include <velmora/automl/ovex/BackendNetworks.h>
#include <velmora/automl/python/OVEXMach.h>
#include <velmora/core/ComparativeLoss.h>
#include <velmora/core/Input.h>
#include <velmora/core/ops/Embedding.h>
#include <velmora/core/ops/FullyConnected.h>
#include <velmora/core/sampling/MachNeuronIndex.h>
#include <velmora/dataset/FileDataSource.h>

#include <gtest/gtest.h>
#include <omp.h>
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <set>
#include <sstream>

#include "core/MessageCases.h"
#include "core/python/ScratchModule.h"
#include "support/PointerStreams.h"

namespace velmora::automl::ovex {
namespace {

using tovel::testing::expectMessages;
using Predictions = std::vector<OVEXMach::Prediction>;

// Writes the text to a real file and returns a data source over its path. The process id in the
// directory name keeps test processes running side by side apart; within one process a repeated
// name overwrites the earlier file, so each test picks its own.
dataset::DataSourcePtr source(const std::string& name,
                              const std::string& text) {
  auto dir = std::filesystem::temp_directory_path() /
             ("velmora-ovex-mach-" + std::to_string(::getpid()));
  // Does nothing when the directory already exists, so every call can run it.
  std::filesystem::create_directories(dir);
  auto path = (dir / name).string();
  // The stream is a temporary, destroyed at the end of this statement. That flushes and closes the
  // file before the data source is built on the path.
  std::ofstream(path) << text;
  return std::make_shared<dataset::FileDataSource>(path);
}

// Each document's rows hold its key word among filler words.
std::string documentRows(uint32_t docs, uint32_t rows_per_doc, uint32_t seed,
                         uint32_t first_id = 0) {
  // A fixed seed gives the same rows on every run, so accuracy thresholds in the tests do not
  // depend on chance in the data.
  std::mt19937 gen(seed);
  std::string csv = "text,label\n";
  // The outer loop runs over rows and the inner one over documents, so ids interleave: 2 documents
  // with 2 rows each come out as 0, 1, 0, 1. A batch therefore mixes documents instead of seeing
  // one at a time.
  for (uint32_t r = 0; r < rows_per_doc; r++) {
    for (uint32_t d = 0; d < docs; d++) {
      std::string text;
      // Fillers are f0 to f29, shared by all documents, so only the key word tells one document
      // from another.
      for (int w = 0; w < 3; w++) text += "f" + std::to_string(gen() % 30) + " ";
      // With d = 4 and first_id = 0 a row ends in "key4,4". first_id shifts the label only; the
      // key word keeps counting from 0.
      csv += text + "key" + std::to_string(d) + "," +
             std::to_string(first_id + d) + "\n";
    }
  }
  return csv;
}

ColumnDataTypes textTypes() {
  return {{"text", std::make_shared<TextDataType>()},
          {"label", std::make_shared<CategoricalDataType>()}};
}

// Builds a backend over one text column and one label column. The default input range of 2000 and
// embedding of 32 keep the networks small enough to train inside a unit test.
OVEXMach makeBackend(uint32_t n_classes, OptionMap options = {},
                     bool integer_target = true, uint32_t input_dim = 2000) {
  TabularOptions tabular;
  tabular.input_dim = input_dim;
  // Fills in the width only when the caller gave none, so a test can still pass its own, as the
  // preset test does with 16.
  if (!options.contains("embedding_dimension")) {
    options.set("embedding_dimension", uint32_t{32});
  }
  return OVEXMach(textTypes(), {}, "label",
                  std::make_shared<CategoricalDataType>(), n_classes,
                  integer_target, tabular, std::nullopt, options);
}

TrainOptions quiet(uint64_t batch_size = 32) {
  TrainOptions options;
  options.batch_size = batch_size;
  options.verbose = false;
  return options;
}

// Trains at a fixed learning rate of 0.01 without callbacks and returns the metric history. It
// creates Python objects, so the interpreter must be running before the call.
py::dict train(OVEXMach& backend, const dataset::DataSourcePtr& data,
               uint32_t epochs,
               const std::vector<std::string>& metrics = {},
               const dataset::DataSourcePtr& val = nullptr,
               const std::vector<std::string>& val_metrics = {}) {
  return backend
      .train(data, 0.01f, epochs, metrics, val, val_metrics, {}, quiet(),
             nullptr, py::dict())
      .cast<py::dict>();
}

// Through the byte form, which is what hands out the saved parameters.
ar::ConstArchivePtr roundTrip(const ar::ConstArchivePtr& archive) {
  std::stringstream bytes;
  ar::serialize(archive, bytes);
  return ar::deserialize(bytes);
}

// Gives null when the first output is not computed by a fully connected layer. Callers dereference
// the result directly, so use it only on models known to have such an output.
std::shared_ptr<tovel::FullyConnected> outputLayer(OVEXMach& backend) {
  return std::dynamic_pointer_cast<tovel::FullyConnected>(
      backend.getModel()->outputs().front()->op());
}

// The type of the kernel's neuron index tells which sampling is active: true for the MACH index,
// false for another kind or for none.
bool samplesFromIndex(OVEXMach& backend) {
  return static_cast<bool>(std::dynamic_pointer_cast<tovel::MachNeuronIndex>(
      outputLayer(backend)->kernel()->neuronIndex()));
}

// Query i asks for document i, so a test can compare a batch position with the predicted id. The
// words f3 and f7 come from the filler range used in training.
MapInputBatch queries(uint32_t docs) {
  MapInputBatch batch;
  for (uint32_t d = 0; d < docs; d++) {
    batch.push_back({{"text", "f3 key" + std::to_string(d) + " f7"}});
  }
  return batch;
}

// A backend trained on ten documents, shared by the read-only tests.
OVEXMach& trainedTen() {
  // The static initializer runs once, on first use, and also starts the interpreter, which is why
  // tests calling this do not start it themselves. The object is never deleted, so no destructor
  // runs at process exit. Callers must not train it or change its decode parameters: later tests
  // rely on its ten ids and its defaults.
  static OVEXMach* backend = [] {
    python::testing::startInterpreter();
    auto* b = new OVEXMach(makeBackend(
        10, {{"extreme_output_dim", uint32_t{100}},
             {"extreme_num_hashes", uint32_t{4}}}));
    // 10 documents with 60 rows over 12 epochs make 7200 training samples, enough for the accuracy
    // bounds the tests set.
    train(*b, source("ten.csv", documentRows(10, 60, 1)), 12);
    return b;
  }();
  return *backend;
}

// Checks the default sizes of the index, then the options the constructor refuses.
TEST(OVEXMach, BucketCountsAndOptionErrors) {
  python::testing::startInterpreter();
  // The cases lie on both sides of a switch at 5000 classes. 4999 classes get one bucket each,
  // while 5000 / 25 = 200 and 100000 / 25 = 4000.
  for (auto [classes, buckets] : std::vector<std::pair<uint32_t, uint32_t>>{
           {4999, 4999}, {5000, 200}, {100000, 4000}}) {
    auto backend = makeBackend(classes, {}, true, 100);
    EXPECT_EQ(backend.machIndex()->outputRange(), buckets) << classes;
    EXPECT_EQ(backend.machIndex()->numHashes(), 7u);
  }
  // Three classes give only three buckets, fewer than the default 7 hashes, so the plain
  // makeBackend(3) is refused below. Asking for 3 hashes works because as many hashes as buckets
  // is allowed.
  EXPECT_EQ(makeBackend(3, {{"extreme_num_hashes", uint32_t{3}}})
                .machIndex()
                ->numHashes(),
            3u);
  EXPECT_FALSE(makeBackend(10, {{"extreme_output_dim", uint32_t{100}}})
                   .rlhfSampler());

  // The first softmax case also passes integer_target=false, yet the type message is expected: a
  // wrongly typed option is reported ahead of the integer_target refusal. Ten classes give ten
  // buckets, enough for 7 hashes, so the bucket check does not get in the way of the later cases.
  expectMessages<std::invalid_argument>({
      {[] { makeBackend(3); }, "Can't have more hashes than buckets"},
      {[] { makeBackend(10, {{"extreme_num_hashes", uint32_t{0}}}); },
       "Cannot have num_hashes=0."},
      {[] { makeBackend(10, {{"softmax", uint32_t{1}}}, false); },
       "Expected parameter 'softmax' to have type bool."},
      {[] { makeBackend(10, {{"softmax", uint32_t{1}}}); },
       "Expected parameter 'softmax' to have type bool."},
      {[] { makeBackend(10, {{"freeze_hash_tables", uint32_t{1}}}); },
       "Expected parameter 'freeze_hash_tables' to have type boolean."},
      {[] { makeBackend(10, {{"mach_sampling_threshold", uint32_t{1}}}); },
       "Expected parameter 'mach_sampling_threshold' to have type float."},
      {[] { makeBackend(10, {}, false); },
       "Option 'integer_target=True' must be specified when using extreme "
       "classification options."},
  });
}

TEST(OVEXMach, NorvaxPreset) {
  python::testing::startInterpreter();
  // The preset overrides the sizes passed next to it: 10 buckets become 50000, an embedding of 16
  // becomes 2048, and the input range of 2000 set by makeBackend becomes 50000.
  auto backend = makeBackend(
      10, {{"norvax", true}, {"extreme_output_dim", uint32_t{10}},
           {"embedding_dimension", uint32_t{16}}});
  auto index = backend.machIndex();
  EXPECT_EQ(index->outputRange(), 50000u);
  EXPECT_EQ(index->numHashes(), 8u);
  const auto& model = backend.getModel();
  EXPECT_EQ(model->inputDims(), (std::vector<uint32_t>{50000}));
  auto layer = outputLayer(backend);
  EXPECT_EQ(layer->inputDim(), 2048u);
  EXPECT_FALSE(layer->kernel()->useBias());
  // The cast yields null for any other kind of layer, so it is asserted before the bias is read.
  auto hidden = std::dynamic_pointer_cast<tovel::Embedding>(
      backend.classifier()->embeddingComputation()->op());
  ASSERT_TRUE(hidden);
  EXPECT_FALSE(hidden->useBias());
  // The preset turns on the balancing sampler without the separate rlhf option, with limits of
  // 1000 documents and 10 samples each.
  ASSERT_TRUE(backend.rlhfSampler());
  EXPECT_EQ(backend.rlhfSampler()->maxDocs(), 1000u);
  EXPECT_EQ(backend.rlhfSampler()->maxSamplesPerDoc(), 10u);

  // The featurizer hashes into the network's input range, and it trains.
  auto inputs = backend.featurizer()->featurizeInput({{"text", "a b c"}});
  // Both ranges must agree, since a token hashed beyond the network's input dimension would have
  // no weights to look up.
  EXPECT_EQ(inputs.at(0)->dim(), 50000u);
  backend.trainBatch({{{"text", "a b c"}, {"label", "4"}}}, 0.01f);
  // Id 4 was not introduced beforehand; training on its row is what adds it to the index.
  EXPECT_EQ(index->numEntities(), 1u);
}

TEST(OVEXMach, MetricNames) {
  python::testing::startInterpreter();
  auto data = source("metrics.csv", documentRows(10, 4, 2));
  auto fresh = makeBackend(10, {{"extreme_output_dim", uint32_t{100}}});
  // Each name breaks one rule: k is at least 1, has no leading zero and must be present, case
  // matters, only the listed metrics exist, and trailing blanks are not trimmed.
  std::vector<std::string> bad = {"precision@0", "precision@01", "precision@",
                                  "Precision@1", "f1", "precision@1 "};
  for (const auto& name : bad) {
    expectMessages<std::invalid_argument>({
        {[&] { train(fresh, data, 1, {name}); },
         "Invalid metric '" + name +
             "'. Please use precision@k, recall@k, or loss."},
        {[&] {
           // Here the name is passed as a validation metric while the validation source is null,
           // so names are checked even when there is nothing to validate on.
           fresh.coldstart(data, {"text"}, {}, std::nullopt, 0.01f, 1, {},
                           nullptr, {name}, {}, quiet(), nullptr, py::dict());
         },
         "Invalid metric '" + name +
             "'. Please use precision@k, recall@k, or loss."},
    });
  }
  // The names are checked before any row is read into the index. A later check would leave ids
  // behind from a call that failed.
  EXPECT_EQ(fresh.machIndex()->numEntities(), 0u);

  // "loss" is asked for twice but yields a single history key.
  auto history = train(fresh, data, 1,
                       {"precision@1", "recall@10", "hash_precision@5",
                        "hash_recall@2", "loss", "loss"});
  std::set<std::string> keys;
  for (auto item : history) keys.insert(item.first.cast<std::string>());
  // Timing is not a metric. Erasing a key from a set is harmless when it is absent, so the
  // comparison covers the metrics alone.
  keys.erase("epoch_times");
  EXPECT_EQ(keys, (std::set<std::string>{
                      "train_precision@1", "train_recall@10",
                      "train_hash_precision@5", "train_hash_recall@2",
                      "train_loss"}));
  // The file has 40 rows but only 10 distinct ids; repeated rows do not add entities.
  EXPECT_EQ(fresh.machIndex()->numEntities(), 10u);
}

TEST(OVEXMach, TrainsIntoTheIndexAndSwitchesSampling) {
  python::testing::startInterpreter();
  // Ten documents with 8 hashes each can occupy at most 80 of the 50000 buckets, so the index is
  // very sparse, the situation in which sampling from it is expected to start.
  OptionMap wide = {{"extreme_output_dim", uint32_t{50000}},
                    {"extreme_num_hashes", uint32_t{8}}};
  auto data = source("switch.csv", documentRows(10, 4, 3));

  auto backend = makeBackend(10, wide);
  // The switch happens during training, not at construction, when the index is still empty.
  EXPECT_FALSE(samplesFromIndex(backend));
  train(backend, data, 1);
  EXPECT_TRUE(samplesFromIndex(backend));
  // After the switch the layer's sparsity must follow the share reported by the index, not the
  // value it was built with.
  EXPECT_FLOAT_EQ(outputLayer(backend)->kernel()->sparsity(),
                  backend.machIndex()->sparsity());

  // A threshold of zero keeps the switch from happening, even with the same data and the same
  // sparse index.
  wide.set("mach_sampling_threshold", 0.0f);
  auto never = makeBackend(10, wide);
  train(never, data, 1);
  EXPECT_FALSE(samplesFromIndex(never));

  // Validation data are not indexed.
  auto val = source("val12.csv", "text,label\nkey2 f1,12\n");
  // Id 12 lies outside the trained ids 0 to 9. Were validation rows indexed, it would become known
  // and no error would appear.
  std::string unknown =
      "Unknown id 12: the model has not learned it (by training, cold-starting or introducing), or has forgotten it. In file '" + val->resourceName() + "'.";
  // Validation during training and a separate evaluation must report the unknown id with the same
  // text, including the file name.
  expectMessages<std::invalid_argument>({
      {[&] { train(never, data, 1, {}, val, {"loss"}); }, unknown},
      {[&] {
         never.evaluate(val, {"loss"}, false, false, py::dict());
       },
       unknown},
  });
}

TEST(OVEXMach, DocumentIdsArePlainUnsignedDecimals) {
  python::testing::startInterpreter();
  auto backend = makeBackend(10, {{"extreme_output_dim", uint32_t{100}}});
  // These cover a minus sign, even before zero, 2^32 as the first value too big for 32 bits,
  // trailing letters, an exponent, a real fraction and a bare decimal point.
  for (std::string id : {"-2", "-0", "4294967296", "4x", "1e3", "1.7", "3."}) {
    EXPECT_THROW(backend.trainBatch({{{"text", "a"}, {"label", id}}}, 0.01f),
                 std::invalid_argument)
        << id;
  }
  // A refused label must leave no trace in the index.
  EXPECT_EQ(backend.machIndex()->numEntities(), 0u);
  // This id is above 2147483647, so it would turn negative if it passed through a signed 32-bit
  // integer.
  backend.trainBatch({{{"text", "a"}, {"label", "3000000000"}}}, 0.01f);
  EXPECT_EQ(backend.machIndex()->getHashes(3000000000u).size(), 7u);
  // Whole numbers as dataframe tools write them.
  backend.trainBatch({{{"text", "a"}, {"label", "+3.0"}}}, 0.01f);
  // A leading plus and a zero fraction are accepted, so "+3.0" is stored as id 3.
  EXPECT_EQ(backend.machIndex()->getHashes(3u).size(), 7u);

  // Also after loading, and through a data source.
  std::stringstream bytes;
  ar::serialize(backend.toArchive(false), bytes);
  OVEXMach loaded(*ar::deserialize(bytes));
  auto negative = source("neg.csv", "text,label\na,-2\n");
  expectMessages<std::invalid_argument>({
      {[&] { train(loaded, negative, 1); },
       "Invalid row '-2' in column 'label'. The column takes whole numbers "
       "from 0 to 4294967294. In file '" +
           negative->resourceName() + "', line 2."},
  });
}

// Counts the passes of a cold start and can stop after the first.
class PassCounter final : public tovel::callbacks::Callback {
 public:
  explicit PassCounter(bool stop) : _stop(stop) {}
  // Counts training runs, not epochs: one run may cover several epochs.
  void onTrainBegin() final { passes++; }
  // Asks for the stop once an epoch is complete, so that epoch's metrics are still recorded.
  void onEpochEnd() final {
    if (_stop) getTrainState()->stopTraining();
  }
  int passes = 0;

 private:
  bool _stop;
};

TEST(OVEXMach, ColdStartPasses) {
  python::testing::startInterpreter();
  auto data = source(
      "cold.csv",
      "title,body,label\nalpha beta,one two three four five six seven,1\n"
      "gamma delta,eight nine ten eleven twelve thirteen,2\n");
  auto backend = makeBackend(10, {{"extreme_output_dim", uint32_t{100}}});

  struct Case {
    std::optional<data::VariableLengthConfig> variable_length;
    bool stop;
    int passes;
    size_t history_length;
  };
  // With a variable-length configuration each of the 3 epochs is its own training run, and the
  // returned history holds one value. A stop request in the first run must also cancel the
  // remaining ones, hence 1 pass. Without the configuration there is a single run of 3 epochs and
  // the history holds 3 values.
  for (const auto& c : std::vector<Case>{
           {data::VariableLengthConfig(), false, 3, 1},
           {data::VariableLengthConfig(), true, 1, 1},
           {std::nullopt, false, 1, 3}}) {
    // A new counter for each case, since passes is never reset.
    auto counter = std::make_shared<PassCounter>(c.stop);
    auto history =
        backend
            .coldstart(data, {"title"}, {"body"}, c.variable_length, 0.01f, 3,
                       {"loss"}, nullptr, {}, {counter}, quiet(), nullptr,
                       py::dict())
            .cast<py::dict>();
    EXPECT_EQ(counter->passes, c.passes);
    EXPECT_EQ(history["train_loss"].cast<std::vector<float>>().size(),
              c.history_length);
  }
  // The three cold starts read the same two documents, which must not be indexed again.
  EXPECT_EQ(backend.machIndex()->numEntities(), 2u);

  // Zero epochs is accepted and gives an empty dictionary, without even a loss key.
  auto none = backend.coldstart(data, {"title"}, {"body"}, std::nullopt, 0.01f,
                                0, {"loss"}, nullptr, {}, {}, quiet(), nullptr,
                                py::dict());
  EXPECT_EQ(none.cast<py::dict>().size(), 0u);
}

TEST(OVEXMach, PredictsByMeanBucketActivation) {
  auto& backend = trainedTen();
  auto index = backend.machIndex();
  auto batch = queries(10);

  // The index knows ten ids, so a top_k of 10 asks for all of them and each one's score gets
  // checked below.
  auto predictions = backend.predictImpl(batch, false, false, 10);
  auto activations = backend.predictActivationsBatch(batch, false)
                         .cast<py::array_t<float>>();
  ASSERT_EQ(activations.shape(1), 100);
  size_t correct = 0;
  for (size_t i = 0; i < batch.size(); i++) {
    const auto& prediction = predictions[i];
    ASSERT_FALSE(prediction.empty());
    // The batch position is the expected id, because queries() numbers its documents from 0.
    correct += prediction.front().first == i;
    for (size_t p = 0; p < prediction.size(); p++) {
      const auto& [id, score] = prediction[p];
      double mean = 0;
      // Recomputes the score independently: the mean activation over the document's 4 buckets.
      // Activations of 0.9, 0.8, 0.7 and 0.6 would give 3.0 / 4 = 0.75.
      for (uint32_t bucket : index->getHashes(id)) {
        mean += activations.at(i, bucket);
      }
      EXPECT_NEAR(score, mean / 4, 1e-6);
      // Scores may tie, so the order is checked as non-increasing.
      if (p > 0) {
        EXPECT_GE(prediction[p - 1].second, score);
      }
    }
  }
  // Leaves room for one wrong document in ten.
  EXPECT_GE(correct, 9u);

  // Without a top_k the default of 5 applies.
  auto single = backend.predict(batch[0], false, false, std::nullopt)
                    .cast<std::vector<std::pair<uint32_t, double>>>();
  EXPECT_EQ(single.size(), 5u);
  // An explicit 0 is valid and gives an empty list, unlike a missing value, which means the
  // default.
  EXPECT_TRUE(backend.predictImpl(batch, false, false, 0)[0].empty());

  expectMessages<std::invalid_argument>({
      {[&] { backend.predict(batch[0], false, false, 11); },
       "top_k must be from 0 to 10 (the number of ids the model has learned), got 11."},
      {[&] { backend.predict(batch[0], false, true, std::nullopt); },
       "OVEX Extreme Classification does not support the "
       "return_predicted_class flag."},
  });
}

TEST(OVEXMach, PredictionDoesNotDependOnThreads) {
  auto& backend = trainedTen();
  MapInputBatch batch;
  // Repeats the ten queries to get 60 samples, so four threads each have work to do.
  for (int r = 0; r < 6; r++) {
    for (const auto& q : queries(10)) batch.push_back(q);
  }
  // The thread limit outlives this test, so the old value is kept and put back once both runs are
  // done.
  int threads = omp_get_max_threads();
  omp_set_num_threads(1);
  auto one = backend.predictImpl(batch, false, false, std::nullopt);
  auto one_hashes = backend.predictHashesImpl(batch, false, true, 6);
  omp_set_num_threads(4);
  auto four = backend.predictImpl(batch, false, false, std::nullopt);
  auto four_hashes = backend.predictHashesImpl(batch, false, true, 6);
  omp_set_num_threads(threads);
  // Compares ids and scores exactly, without a tolerance: the thread count must not change even
  // the last bit or the order of ties.
  EXPECT_EQ(one, four);
  EXPECT_EQ(one_hashes, four_hashes);
}

TEST(OVEXMach, ScoresBucketsAndDecodeParameters) {
  auto& backend = trainedTen();
  auto index = backend.machIndex();
  auto batch = queries(2);

  // Label 3 is listed twice for the first query but scored once, so three labels give two pairs.
  // The lists may differ in length between samples.
  auto scores =
      backend
          .scoreBatch(batch, {{Label(3u), Label(3u), Label(5u)}, {Label(1u)}},
                      std::nullopt)
          .cast<std::vector<std::vector<std::pair<uint32_t, double>>>>();
  ASSERT_EQ(scores.size(), 2u);
  EXPECT_EQ(scores[0].size(), 2u);
  EXPECT_EQ(scores[1].size(), 1u);

  // Top buckets, highest first; forced ones hold classes.
  auto activations = backend.predictActivationsBatch({batch[0]}, false)
                         .cast<py::array_t<float>>();
  auto buckets = backend.predictHashes(batch[0], false, false, 6)
                     .cast<std::vector<uint32_t>>();
  ASSERT_EQ(buckets.size(), 6u);
  // The activations are read with one index because a batch of one sample comes back without a row
  // axis. The buckets must follow those activations downwards.
  for (size_t i = 1; i < buckets.size(); i++) {
    EXPECT_GE(activations.at(buckets[i - 1]), activations.at(buckets[i]));
  }
  // Asks for all 100 buckets but gets only those holding a document, at most 10 * 4 = 40, so the
  // result can be shorter than requested.
  auto forced = backend.predictHashesImpl({batch[0]}, false, true, 100)[0];
  EXPECT_EQ(forced.size(), index->nonemptyBuckets().size());
  // Without a count, the number of hashes per document is used, here 4.
  EXPECT_EQ(backend.predictHashesImpl({batch[0]}, false, true,
                                      std::nullopt)[0].size(), 4u);

  // Document 0's own buckets are its best ones after training.
  auto counts = backend.outputCorrectness({batch[0], batch[1]}, {0, 1}, false,
                                          std::nullopt)
                    .cast<std::vector<uint32_t>>();
  EXPECT_EQ(counts.size(), 2u);
  for (auto c : counts) EXPECT_LE(c, 4u);
  // Each count is at most 4, so 8 is the best possible sum; two misses are tolerated.
  EXPECT_GE(counts[0] + counts[1], 6u);

  auto embedding =
      backend.getEntityEmbedding(Label(2u)).cast<py::array_t<float>>();
  // The length is the embedding width that makeBackend sets by default.
  EXPECT_EQ(embedding.size(), 32);

  expectMessages<std::invalid_argument>({
      {[&] {
         // Even text that reads as a number is refused: the kind of label matters, not its
         // content.
         backend.scoreBatch(batch, {{Label(1u)}, {Label(std::string("3"))}},
                            std::nullopt);
       },
       "Invalid label '3': the model takes whole numbers as labels, not text."},
      {[&] { backend.scoreBatch(batch, {{Label(44u)}, {}}, std::nullopt); },
       "Unknown id 44: the model has not learned it (by training, cold-starting or introducing), or has forgotten it."},
      {[&] { backend.scoreBatch(batch, {{Label(1u)}}, std::nullopt); },
       "Expected one list of classes per sample, but got 1 lists for 2 "
       "samples."},
      {[&] { backend.outputCorrectness(batch, {1}, false, std::nullopt); },
       "Expected one label per sample, but got 1 labels for 2 samples."},
      {[&] { backend.outputCorrectness(batch, {1, 44}, false, std::nullopt); },
       "Unknown id 44: the model has not learned it (by training, cold-starting or introducing), or has forgotten it."},
      {[&] { backend.predictHashes(batch[0], false, true, 0); },
       "num_hashes must be at least 1."},
      {[&] { backend.outputCorrectness(batch, {1, 2}, false, 0); },
       "num_hashes must be at least 1."},
      {[&] { backend.getEntityEmbedding(Label(std::string("x"))); },
       "Invalid label 'x': the model takes whole numbers as labels, not text."},
      {[&] { backend.setDecodeParams(0, 5); }, "Params must not be 0."},
      {[&] { backend.setDecodeParams(5, 0); }, "Params must not be 0."},
      {[&] { backend.setDecodeParams(5, 101); },
       "Cannot eval with num_buckets_to_eval greater than 100."},
      {[&] { backend.setDecodeParams(11, 5); },
       "top_k_to_return must be from 1 to 10 (the number of ids the model has learned), got 11."},
  });
  // The refused setDecodeParams calls must leave both values alone. The pair (11, 5) has a valid
  // bucket count, so storing one half before checking the other would show up here.
  EXPECT_EQ(backend.defaultTopKToReturn(), 5u);
  EXPECT_EQ(backend.numBucketsToEval(), 25u);
}

TEST(OVEXMach, ArchiveRoundTrip) {
  python::testing::startInterpreter();
  // The wide, sparse index makes training switch to sampling from it, which the assertion after
  // training confirms. Without that state the sampling checks after loading would prove nothing.
  auto backend = makeBackend(10, {{"extreme_output_dim", uint32_t{50000}},
                                  {"extreme_num_hashes", uint32_t{8}},
                                  {"rlhf", true},
                                  {"rlhf_balancing_samples_per_doc",
                                   uint32_t{3}}});
  auto data = source("archive.csv", documentRows(10, 5, 4));
  train(backend, data, 2);
  // Values other than the defaults 5 and 25, so a load that dropped them would be noticed.
  backend.setDecodeParams(3, 40);
  ASSERT_TRUE(samplesFromIndex(backend));

  auto archive = roundTrip(backend.toArchive(false));
  EXPECT_EQ(archive->getAs<std::string>("type"), "ovex_mach");
  auto loaded = OVEXMach::fromArchive(*archive);

  EXPECT_EQ(loaded->defaultTopKToReturn(), 3u);
  EXPECT_EQ(loaded->numBucketsToEval(), 40u);
  // Scores are read through each document's buckets, so the assignment must survive exactly; a
  // fresh one would not match the trained weights.
  EXPECT_EQ(loaded->machIndex()->entityToHashes(),
            backend.machIndex()->entityToHashes());
  ASSERT_TRUE(loaded->rlhfSampler());
  const auto& stored = backend.rlhfSampler()->samples();
  ASSERT_EQ(loaded->rlhfSampler()->samples().size(), stored.size());
  // Compares the stored samples document by document. The sizes were compared first, and at()
  // throws for a document missing from the loaded side, so together they show the same set.
  for (const auto& [doc, list] : stored) {
    const auto& other = loaded->rlhfSampler()->samples().at(doc);
    ASSERT_EQ(other.size(), list.size());
    for (size_t i = 0; i < list.size(); i++) {
      EXPECT_EQ(other[i].indices, list[i].indices);
      EXPECT_EQ(other[i].labels, list[i].labels);
    }
  }

  auto batch = queries(10);
  // Must come before the loaded copy is trained further, since that changes its weights and the
  // exact comparison would no longer hold.
  EXPECT_EQ(loaded->predictImpl(batch, false, false, std::nullopt),
            backend.predictImpl(batch, false, false, std::nullopt));

  // The output comes back with hash tables at the same sparsity, and the
  // next training samples from the index again.
  EXPECT_FALSE(samplesFromIndex(*loaded));
  EXPECT_FLOAT_EQ(outputLayer(*loaded)->kernel()->sparsity(),
                  outputLayer(backend)->kernel()->sparsity());
  train(*loaded, data, 1);
  EXPECT_TRUE(samplesFromIndex(*loaded));

  // A backend without a sampler writes no samples entry, and loading must accept its absence and
  // create no sampler.
  auto plain = makeBackend(10, {{"extreme_output_dim", uint32_t{100}}});
  auto plain_archive = roundTrip(plain.toArchive(false));
  EXPECT_FALSE(plain_archive->contains("balancing_samples"));
  EXPECT_FALSE(OVEXMach(*plain_archive).rlhfSampler());
}

TEST(OVEXMach, RefusesDamagedDecodeParameters) {
  python::testing::startInterpreter();
  auto backend = makeBackend(10, {{"extreme_output_dim", uint32_t{100}}});
  // Zero is below the valid range. 2^32 does not fit in 32 bits and would turn into 0 if it were
  // narrowed before the check.
  for (auto [key, value] : std::vector<std::pair<std::string, uint64_t>>{
           {"default_top_k_to_return", 0},
           {"num_buckets_to_eval", uint64_t{1} << 32}}) {
    auto saved = backend.toArchive(false);
    auto map = ar::Map::make();
    for (const auto& [name, child] : saved->map()) {
      // Copies every entry of the saved map except the one under test, so that value is the only
      // possible reason for the refusal.
      map->set(name, name == key ? ar::Value<uint64_t>::make(value) : child);
    }
    expectMessages<std::invalid_argument>({
        {[&] { OVEXMach loaded(*roundTrip(map)); },
         "Invalid value " + std::to_string(value) + " for '" + key +
             "' in the saved model."},
    });
  }
}

TEST(OVEXMach, StoreAndModelReplacement) {
  python::testing::startInterpreter();
  auto backend = makeBackend(10, {{"extreme_output_dim", uint32_t{100}}});
  expectMessages<std::invalid_argument>({
      {[&] { backend.enableRlhf(10, 0); },
       "The number of balancing samples per document must be at least 1."},
  });
  // The refused call must not leave a half-enabled sampler behind.
  EXPECT_FALSE(backend.rlhfSampler());
  backend.enableRlhf(2, 3);
  backend.enableRlhf(7, 7);  // the first limits stay
  EXPECT_EQ(backend.rlhfSampler()->maxDocs(), 2u);
  // 3 documents with 5 rows each offer 15 samples, but the limits keep 2 documents with 3 samples,
  // which makes 6.
  train(backend, source("store.csv", documentRows(3, 5, 5)), 1);
  EXPECT_EQ(backend.rlhfSampler()->numDocuments(), 2u);
  EXPECT_EQ(backend.rlhfSampler()->totalBalancingSamples(), 6u);

  // An output the sampling strategy cannot steer is refused.
  auto input = tovel::Input::make(2000);
  // The output width of 100 matches the bucket count, so the kind of layer is what remains to be
  // refused.
  auto output =
      tovel::Embedding::make(100, 2000, "sigmoid", true)->apply(input);
  auto model = tovel::Model::make(
      {input}, {output},
      {tovel::BinaryCrossEntropy::make(output, tovel::Input::make(100))},
      {tovel::Input::make(std::numeric_limits<uint32_t>::max())});
  // Held to show that a refused replacement leaves the current model in place.
  auto before = backend.getModel();
  expectMessages<std::invalid_argument>({
      {[&] { backend.setModel(model); },
       "The MACH backend needs a model whose output is computed by a fully "
       "connected layer."},
  });
  EXPECT_EQ(backend.getModel(), before);

  auto same = makeBackend(10, {{"extreme_output_dim", uint32_t{100}}});
  // Both backends now share one model object, so training either would change the other.
  backend.setModel(same.getModel());
  EXPECT_EQ(backend.getModel(), same.getModel());
  // Passes by returning; an exception would fail the test.
  backend.verifyCanDistribute();
  auto config = backend.textDatasetConfig();
  EXPECT_EQ(config.text_column, "text");
  EXPECT_EQ(config.label_column, "label");
}

// A first-generation model of 50 outputs, ready to convert but for its index.
MachConversionInfo firstGenerationInfo() {
  // The input range of 1000 here must equal input_hash_range below, and the 50 outputs must equal
  // the bucket count of the index the caller adds. The caller has to set mach_index before
  // building a backend from the result.
  auto model = buildModel(1000, 50, OptionMap{{"embedding_dimension",
                                               uint32_t{16}}},
                          std::nullopt, true, true);
  MachConversionInfo info;
  info.classifier = std::make_shared<utils::Classifier>(model, true);
  info.text_block = std::make_shared<dataset::TextBlock>(
      dataset::ColumnIdentifier("query"),
      std::make_shared<dataset::NaiveSplitTokenizer>(),
      std::make_shared<dataset::NGramEncoder>(1), true, 100000);
  info.input_hash_range = 1000;
  info.text_column = "query";
  info.label_column = "id";
  return info;
}

TEST(OVEXMach, ConvertsAFirstGenerationModel) {
  python::testing::startInterpreter();
  MachConversionInfo info = firstGenerationInfo();
  // Kept for the identity check below: conversion takes over the given model and index rather than
  // copying them.
  auto model = info.classifier->model();
  info.default_top_k_to_return = 2;
  info.num_buckets_to_eval = 9;

  // 40 buckets cannot describe 50 outputs, so the constructor must refuse. The same info is then
  // used again with a matching index.
  info.mach_index = std::make_shared<dataset::mach::MachIndex>(40, 3);
  expectMessages<std::invalid_argument>({
      {[&] { OVEXMach wrong(info); },
       "The model's output dimension 50 does not match the 40 buckets of the "
       "MACH index."},
  });
  info.mach_index = std::make_shared<dataset::mach::MachIndex>(50, 3);

  OVEXMach backend(info);
  EXPECT_EQ(backend.getModel(), model);
  EXPECT_EQ(backend.machIndex(), info.mach_index);
  EXPECT_EQ(backend.defaultTopKToReturn(), 2u);
  EXPECT_EQ(backend.numBucketsToEval(), 9u);
  EXPECT_FALSE(backend.rlhfSampler());
  auto config = backend.textDatasetConfig();
  EXPECT_EQ(config.text_column, "query");
  EXPECT_EQ(config.label_column, "id");

  backend.trainBatch({{{"query", "Hello World"}, {"id", "7"}}}, 0.01f);
  auto prediction = backend.predictImpl({{{"query", "hello world"}}}, false,
                                        false, std::nullopt);
  // The default asks for 2 results but only one id is known. The default is capped at the number
  // of known ids, whereas an explicit top_k above it is an error.
  ASSERT_EQ(prediction[0].size(), 1u);
  EXPECT_EQ(prediction[0][0].first, 7u);
}

// Checks that a bucket count read from a file is compared with the model's output before memory is
// reserved for it.
TEST(OVEXMach, SavedBucketCountIsCheckedBeforeTheIndexIsBuilt) {
  python::testing::startInterpreter();
  MachConversionInfo info = firstGenerationInfo();
  info.mach_index = std::make_shared<dataset::mach::MachIndex>(50, 3);
  OVEXMach backend(info);
  auto saved = roundTrip(backend.toArchive(false));

  // Building 4,000,000,000 buckets would take about 96 GB before any later
  // check could refuse the file.
  auto damaged = velmora::testing::withNodeAt(
      *saved, {"featurizer", "state", "mach_index", "num_buckets"},
      ar::value<uint64_t>(4000000000));
  // The message is the one conversion gives for a mismatch. Were the index built first, this test
  // would run out of memory or take very long instead of failing neatly.
  expectMessages<std::invalid_argument>({
      {[&] { OVEXMach::fromArchive(*damaged); },
       "The model's output dimension 50 does not match the 4000000000 buckets "
       "of the MACH index."},
  });
  // Loading moves the parameters out of an archive, so the intact load reads
  // a fresh one.
  EXPECT_NE(OVEXMach::fromArchive(*roundTrip(backend.toArchive(false))),
            nullptr);
}

}  // namespace
}  // namespace velmora::automl::ovex
