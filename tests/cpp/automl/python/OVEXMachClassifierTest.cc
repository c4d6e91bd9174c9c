// The first-generation MACH backend, driven through the front object:
// construction, training with the MACH metrics, decoding, bucket queries and
// label introduction.

#include <velmora/automl/python/OVEX.h>
#include <velmora/automl/python/OVEXMachClassifier.h>
#include <velmora/core/ops/FullyConnected.h>
#include <velmora/core/sampling/MachNeuronIndex.h>
#include <velmora/dataset/FileDataSource.h>

#include <gtest/gtest.h>
#include <omp.h>
#include <pybind11/stl.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>

#include "core/MessageCases.h"
#include "core/python/ScratchModule.h"

namespace velmora::automl::ovex {
namespace {

using tovel::testing::expectMessages;

// Writes the text to a file under a directory of this process and returns a data source on it. A
// name used again overwrites the earlier file, as "again.csv" does below, so a source made earlier
// under that name must be finished with by then.
dataset::DataSourcePtr source(const std::string& name,
                              const std::string& text) {
  // The process id in the directory name keeps test processes that run at the same time from
  // overwriting each other's files.
  auto dir = std::filesystem::temp_directory_path() /
             ("velmora-ovex-mach-v1-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto path = (dir / name).string();
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the data source below gets its path.
  std::ofstream(path) << text;
  return std::make_shared<dataset::FileDataSource>(path);
}

// Each document's rows hold its key word among filler words.
std::string documentRows(uint32_t docs, uint32_t rows_per_doc, uint32_t seed,
                         uint32_t first_id = 0, int fillers = 3) {
  // A fixed seed makes the filler words the same on each run, and a different seed gives new
  // fillers around the same key words. That is how the tests get validation rows the model has not
  // seen.
  std::mt19937 gen(seed);
  std::string csv = "text,label\n";
  // Rows go round by round, not document by document: 10 documents with 60 rows each give 600 rows
  // whose labels run 0 to 9 again and again, so a batch mixes documents.
  for (uint32_t r = 0; r < rows_per_doc; r++) {
    for (uint32_t d = 0; d < docs; d++) {
      std::string text;
      for (int w = 0; w < fillers; w++) text += "f" + std::to_string(gen() % 30) + " ";
      // The key word counts from 0 while the label is shifted by first_id: with first_id 100, the
      // row holding key0 carries label 100.
      csv += text + "key" + std::to_string(d) + "," +
             std::to_string(first_id + d) + "\n";
    }
  }
  return csv;
}

// With a delimiter the label column may hold several ids in one field, such as "12;40" with ';'.
// Without one, a field is a single label.
ColumnDataTypes textTypes(std::optional<char> delimiter = std::nullopt) {
  return {{"text", std::make_shared<TextDataType>()},
          {"label", std::make_shared<CategoricalDataType>(delimiter)}};
}

// Builds a front object over one text column and the label column, with the options that select
// the backend under test. The interpreter should already be running, since the tests exchange
// Python objects with the front.
std::unique_ptr<OVEX> makeFront(uint32_t n_classes, OptionMap options = {},
                                bool integer_target = true,
                                uint32_t input_dim = 5000,
                                std::optional<char> delimiter = std::nullopt) {
  options.set("extreme_classification", true);
  options.set("v1", true);
  // The small default applies only when the caller gave no size. By contrast, input_dim below is
  // overwritten by the parameter, so setting it in the options has no effect.
  if (!options.contains("embedding_dimension")) {
    options.set("embedding_dimension", uint32_t{32});
  }
  options.set("input_dim", input_dim);
  return std::make_unique<OVEX>(textTypes(delimiter),
                                UserTemporalRelationships{}, "label",
                                n_classes, integer_target, "d", 0, ',',
                                std::nullopt, options);
}

// The cast is to a reference, so a front with another kind of backend throws std::bad_cast here
// instead of handing back a null pointer.
OVEXMachClassifier& backendOf(OVEX& front) {
  return dynamic_cast<OVEXMachClassifier&>(front.backend());
}

TrainOptions quiet(uint64_t batch_size = 32) {
  TrainOptions options;
  options.batch_size = batch_size;
  options.verbose = false;
  return options;
}

// Passes the arguments on in the order the front takes them and returns the training history, a
// dictionary keyed by metric name with a prefix such as "train_" or "val_".
py::dict train(OVEX& front, const dataset::DataSourcePtr& data,
               uint32_t epochs, const std::vector<std::string>& metrics = {},
               const dataset::DataSourcePtr& val = nullptr,
               const std::vector<std::string>& val_metrics = {},
               float learning_rate = 0.01f, uint64_t batch_size = 32) {
  return front
      .train(data, learning_rate, epochs, metrics, val, val_metrics, {},
             quiet(batch_size), nullptr, py::dict())
      .cast<py::dict>();
}

// The result is null if the op behind the first output is not fully connected. Callers dereference
// it without a check.
std::shared_ptr<tovel::FullyConnected> outputLayer(OVEX& front) {
  return std::dynamic_pointer_cast<tovel::FullyConnected>(
      front.getModel()->outputs().front()->op());
}

// Query d holds key word d between two fixed filler words from the training vocabulary, so the
// position in the batch is also the id expected to come out first.
MapInputBatch queries(uint32_t docs) {
  MapInputBatch batch;
  for (uint32_t d = 0; d < docs; d++) {
    batch.push_back({{"text", "f3 key" + std::to_string(d) + " f7"}});
  }
  return batch;
}

// Ten documents over 100 buckets, trained once for the read-only tests.
OVEX& trainedTen() {
  // The lambda runs once, on the first call, so the tests that share this model pay for one
  // training. The released pointer is never deleted and the model lives until the process ends.
  // Tests must leave it unchanged, or the outcome would depend on their order.
  static OVEX* front = [] {
    python::testing::startInterpreter();
    auto made = makeFront(10, {{"extreme_output_dim", uint32_t{100}},
                               {"extreme_num_hashes", uint32_t{4}}});
    train(*made, source("ten.csv", documentRows(10, 60, 1)), 12);
    return made.release();
  }();
  return *front;
}

// Checks the sizes chosen when no output dimension is given, then the option errors raised during
// construction.
TEST(OVEXMachClassifier, BucketCountsAndOptionErrors) {
  python::testing::startInterpreter();
  // The expected bucket count equals the class count below 5000 classes. From there on it matches
  // one bucket per 25 classes, rounded down: 5000 / 25 = 200, and 12345 / 25 = 493.8 gives 493.
  for (auto [classes, buckets] : std::vector<std::pair<uint32_t, uint32_t>>{
           {4999, 4999}, {5000, 200}, {12345, 493}}) {
    // Only shapes and defaults are read here, so a tiny embedding and input keep the networks with
    // thousands of outputs cheap to build.
    auto front = makeFront(classes, {{"embedding_dimension", uint32_t{4}}},
                           true, 100);
    EXPECT_TRUE(front->backend().isFirstGenerationMach());
    auto index = front->getIndex();
    EXPECT_EQ(index->outputRange(), buckets) << classes;
    EXPECT_EQ(index->numHashes(), 7u);
    // The index holds an entry for each class straight after construction, before any training.
    // Tests that count introduced documents therefore clear it first.
    EXPECT_EQ(index->numEntities(), classes);
    EXPECT_EQ(outputLayer(*front)->dim(), buckets);
    EXPECT_EQ(backendOf(*front).defaultTopKToReturn(), 5u);
    EXPECT_EQ(backendOf(*front).numBucketsToEval(), 25u);
  }

  // Five classes give five buckets, fewer than the default seven hashes, so the first case fails
  // where makeFront(10) succeeds. The text "7" is not converted to a number. That case also passes
  // integer_target=false, yet the type error is the one reported, so the option's type is judged
  // before the target.
  expectMessages<std::invalid_argument>({
      {[] { makeFront(5); }, "Can't have more hashes than buckets"},
      {[] { makeFront(10, {{"extreme_num_hashes", uint32_t{0}}}); },
       "Cannot have num_hashes=0."},
      {[] { makeFront(10, {{"extreme_num_hashes", std::string("7")}}, false); },
       "Expected parameter 'extreme_num_hashes' to have type integer."},
      {[] { makeFront(10, {{"mach_sampling_threshold", uint32_t{1}}}); },
       "Expected parameter 'mach_sampling_threshold' to have type float."},
      {[] { makeFront(10, {}, false); },
       "Option 'integer_target=True' must be specified when using extreme "
       "classification options."},
      {[] { makeFront(10, {{"use_bias", false}}); },
       "Option 'use_bias' has been depreciated. Please use 'hidden_bias' or "
       "'output_bias'."},
  });

  // No archive until converted.
  auto front = makeFront(10);
  expectMessages<std::invalid_argument>({
      {[&] { front->backend().toArchive(false); },
       "To archive is not supported for v1 mach."},
  });
  // An unsupported method raises a runtime error, not an invalid argument. The label "a" is no
  // whole number either, but the message is about the method, so the row is not what gets judged.
  expectMessages<std::runtime_error>({
      {[&] { front->insertNewDocIds(source("x.csv", "text,label\na,1\n")); },
       "Method 'insert_new_doc_ids' is not supported for this type of model."},
  });
}

TEST(OVEXMachClassifier, NorvaxPreset) {
  python::testing::startInterpreter();
  // The preset wins over the sizes passed with it: the requested 1000 buckets become 50000,
  // makeFront's input_dim of 5000 becomes 50000, and its embedding size of 32 becomes a hidden
  // layer of 2048.
  auto front = makeFront(10, {{"norvax", true},
                              {"extreme_output_dim", uint32_t{1000}}});
  auto index = front->getIndex();
  EXPECT_EQ(index->outputRange(), 50000u);
  EXPECT_EQ(index->numHashes(), 8u);
  EXPECT_EQ(front->getModel()->inputDims(), (std::vector<uint32_t>{50000}));
  auto layer = outputLayer(*front);
  EXPECT_EQ(layer->dim(), 50000u);
  EXPECT_EQ(layer->inputDim(), 2048u);
  EXPECT_FALSE(layer->kernel()->useBias());
  // Ids hashed into the network's own input range train without overrun.
  front->trainBatch({{{"text", "a b c"}, {"label", "4"}}}, 0.01f);
}

TEST(OVEXMachClassifier, MetricNamesAndHistory) {
  python::testing::startInterpreter();
  auto front = makeFront(10, {{"extreme_output_dim", uint32_t{100}}});
  auto data = source("metrics.csv", documentRows(10, 4, 2));
  // The refused names cover a k of zero, a k with a leading zero, a capital letter, a missing k
  // and a metric this model does not offer.
  for (std::string name : {"recall@0", "precision@01", "Precision@1",
                           "precision@", "categorical_accuracy"}) {
    std::string message = "Invalid metric '" + name +
                          "'. Please use precision@k, recall@k, or loss.";
    // Training and evaluation must refuse a name with the same message, so each name goes through
    // both.
    expectMessages<std::invalid_argument>({
        {[&] { train(*front, data, 1, {name}); }, message},
        {[&] { front->evaluate(data, {name}, false, false, py::dict()); },
         message},
    });
  }
  // "loss" is asked for twice and must give a single history entry. "hash_recall@5" is accepted
  // although the error text above does not list it.
  auto history = train(*front, data, 1,
                       {"precision@1", "hash_recall@5", "loss", "loss"});
  std::set<std::string> keys;
  for (auto item : history) keys.insert(item.first.cast<std::string>());
  // The history also carries timing under this key. It is taken out so that the comparison below
  // can be exact and would catch an unexpected extra metric.
  keys.erase("epoch_times");
  EXPECT_EQ(keys, (std::set<std::string>{"train_precision@1",
                                         "train_hash_recall@5",
                                         "train_loss"}));
  // Evaluation results use the "val_" prefix, also when evaluate is called on its own and not as
  // validation during training.
  auto evaluated =
      front
          ->evaluate(source("eval.csv", documentRows(10, 1, 3)), {"recall@10"},
                     false, false, py::dict())
          .cast<py::dict>();
  EXPECT_TRUE(evaluated.contains("val_recall@10"));
}

TEST(OVEXMachClassifier, LearnsTwoThousandClasses) {
  python::testing::startInterpreter();
  // 2000 classes stay below the limit where buckets start to be shared out, so by the default rule
  // checked above the output has 2000 buckets.
  auto front = makeFront(2000, {{"embedding_dimension", uint32_t{64}},
                                {"use_tanh", true}},
                         true, 20000);
  // Training sees three rows per class, 6000 in all, for five epochs. The validation rows come
  // from another seed, so only the key word ties them to their class.
  auto history =
      train(*front, source("big.csv", documentRows(2000, 3, 4)), 5, {},
            source("big-val.csv", documentRows(2000, 1, 5)), {"precision@1"},
            0.05f, 32);
  auto values = history["val_precision@1"].cast<std::vector<double>>();
  ASSERT_FALSE(values.empty());
  // Only the last validation value counts. With one validation row per class, 0.9 means at least
  // 1800 of the 2000 rows have the right id first.
  EXPECT_GE(values.back(), 0.9);
}


// Works on the shared ten-document model: first prediction, then scoring of given ids, then the
// arguments that must be refused.
TEST(OVEXMachClassifier, DecodesAndScores) {
  auto& front = trainedTen();
  auto& backend = backendOf(front);
  auto batch = queries(10);
  auto predictions = backend.predictImpl(batch, false, std::nullopt);
  uint32_t correct = 0;
  for (uint32_t d = 0; d < 10; d++) {
    // This stops the test on an empty result, because the first entry is read two lines further
    // down.
    ASSERT_FALSE(predictions[d].empty());
    // With no top_k given, the default of 5 limits the list. It may be shorter, as only documents
    // found in the evaluated buckets can appear.
    EXPECT_LE(predictions[d].size(), 5u);
    correct += predictions[d][0].first == d;
  }
  // One of the ten documents may miss first place, which leaves some room for variation in
  // training.
  EXPECT_GE(correct, 9u);

  // Id 3 is given twice and must be scored once, so three labels give two results. Query 3 holds
  // key3, so id 3 must come ahead of id 8: results are ordered by score, not by the order of the
  // labels.
  auto scored = front.scoreBatch({batch[3]}, {{Label(3u), Label(3u), Label(8u)}},
                                 std::nullopt)
                    .cast<std::vector<std::vector<std::pair<uint32_t, double>>>>();
  ASSERT_EQ(scored.at(0).size(), 2u);
  EXPECT_EQ(scored[0][0].first, 3u);
  // A top_k of 1 cuts the scored list as it would cut a prediction.
  EXPECT_EQ(front.scoreBatch({batch[3]}, {{Label(3u), Label(8u)}}, 1u)
                .cast<py::list>()[0]
                .cast<py::list>()
                .size(),
            1u);

  // The model knows ids 0 to 9 over 100 buckets, so 11 results, 101 buckets and id 12 each lie
  // just past or outside a limit. The setDecodeParams calls must all throw: one that succeeded
  // would change the decoding of the model shared with BucketQueries.
  expectMessages<std::invalid_argument>({
      {[&] { front.predict(batch[0], false, true, std::nullopt); },
       "OVEX Extreme Classification does not support the "
       "return_predicted_class flag."},
      {[&] { front.predictBatch(batch, false, true, std::nullopt); },
       "OVEX Extreme Classification does not support the "
       "return_predicted_class flag."},
      {[&] { front.predict(batch[0], false, false, 11u); },
       "top_k must be from 0 to 10 (the number of ids the model has learned), got 11."},
      {[&] { front.scoreBatch({batch[0]}, {{Label(std::string("3"))}}, {}); },
       "Invalid label '3': the model takes whole numbers as labels, not text."},
      {[&] { front.scoreBatch({batch[0]}, {{Label(12u)}}, {}); },
       "Unknown id 12: the model has not learned it (by training, cold-starting or introducing), or has forgotten it."},
      {[&] { front.scoreBatch({batch[0], batch[1]}, {{Label(1u)}}, {}); },
       "Expected one list of classes per sample, but got 1 lists for 2 "
       "samples."},
      {[&] { front.setDecodeParams(0, 5); }, "Params must not be 0."},
      {[&] { front.setDecodeParams(5, 0); }, "Params must not be 0."},
      {[&] { front.setDecodeParams(5, 101); },
       "Cannot eval with num_buckets_to_eval greater than 100."},
      {[&] { front.setDecodeParams(11, 5); },
       "top_k_to_return must be from 1 to 10 (the number of ids the model has learned), got 11."},
      {[&] { front.outputCorrectness(batch, {1}, false, std::nullopt); },
       "Expected one label per sample, but got 1 labels for 10 samples."},
      {[&] { front.outputCorrectness({batch[0], batch[1]}, {12, 1}, false,
                                     std::nullopt); },
       "Unknown id 12: the model has not learned it (by training, cold-starting or introducing), or has forgotten it."},
      {[&] { front.predictHashes(batch[0], false, false, 0u); },
       "num_hashes must be at least 1."},
  });
  // A top_k equal to the number of learned ids is still allowed. Fewer results may come back,
  // hence the upper bound rather than equality.
  EXPECT_LE(front.predict(batch[0], false, false, 10u).cast<py::list>().size(),
            10u);
}

TEST(OVEXMachClassifier, BucketQueries) {
  auto& front = trainedTen();
  auto& backend = backendOf(front);
  auto index = front.getIndex();
  auto batch = queries(10);

  // With no count given, as many buckets come back as a document has hashes, which is four in this
  // model.
  auto top = front.predictHashes(batch[2], false, false, std::nullopt)
                 .cast<std::vector<uint32_t>>();
  ASSERT_EQ(top.size(), 4u);
  // Runs the same query through the network directly to get the raw output of each bucket, as an
  // independent check on the order predictHashes returned.
  auto activations = front.getModel()
                         ->forward(backend.datasetFactory()->featurizeInput(
                                       batch[2]),
                                   false)
                         .at(0)
                         ->getVector(0);
  // Neighbours are compared with "at least", so equal outputs may stand in either order.
  for (size_t i = 1; i < top.size(); i++) {
    EXPECT_GE(activations.activations[top[i - 1]],
              activations.activations[top[i]]);
  }
  // The third argument restricts the result to buckets that hold a document. Ten documents with
  // four hashes fill at most 40 buckets, so a request for 60 must return just the filled ones
  // instead of padding the list with empty buckets.
  auto wide = backend.predictHashesImpl(batch, false, true, 60);
  for (const auto& row : wide) {
    EXPECT_EQ(row.size(), std::min<size_t>(60, index->nonemptyBuckets().size()));
    for (uint32_t bucket : row) {
      EXPECT_FALSE(index->entitiesInBucket(bucket).empty());
    }
  }

  auto counts = front.outputCorrectness(batch, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9},
                                        false, std::nullopt)
                    .cast<std::vector<uint32_t>>();
  uint32_t total = 0;
  for (uint32_t c : counts) total += c;
  // Ten documents with four buckets each give 40 label buckets in all. The sum must reach 30, so a
  // quarter of them may be missing from the predicted ones.
  EXPECT_GE(total, 30u);

  // Sixty rows, six copies of the ten queries, give several threads work to share.
  MapInputBatch many;
  for (int r = 0; r < 6; r++) {
    for (const auto& q : batch) many.push_back(q);
  }
  // The thread count is saved and put back because the setting would otherwise stay in force for
  // the tests that run afterwards.
  int threads = omp_get_max_threads();
  omp_set_num_threads(1);
  auto one = backend.predictImpl(many, false, std::nullopt);
  auto one_hashes = backend.predictHashesImpl(many, false, true, 6);
  omp_set_num_threads(4);
  auto four = backend.predictImpl(many, false, std::nullopt);
  auto four_hashes = backend.predictHashesImpl(many, false, true, 6);
  omp_set_num_threads(threads);
  // The comparison is exact, scores included. Each row's result must therefore not depend on which
  // thread handled it or on what that thread did before, and ties must be broken the same way each
  // time.
  EXPECT_EQ(one, four);
  EXPECT_EQ(one_hashes, four_hashes);
}

TEST(OVEXMachClassifier, TopKUpToTheNumberOfClasses) {
  python::testing::startInterpreter();
  // There are ten times as many classes as buckets, so this tells apart the two possible limits on
  // top_k: it is the 1000 learned ids, not the 100 outputs.
  auto front = makeFront(1000, {{"extreme_output_dim", uint32_t{100}},
                                {"embedding_dimension", uint32_t{8}}});
  MapInput row = {{"text", "a b"}};
  // Only the entities of the evaluated buckets are candidates.
  EXPECT_FALSE(
      front->predict(row, false, false, 1000u).cast<py::list>().empty());
  expectMessages<std::invalid_argument>({
      {[&] { front->predict(row, false, false, 1001u); },
       "top_k must be from 0 to 1000 (the number of ids the model has learned), got 1001."},
  });
}


TEST(OVEXMachClassifier, BucketChoice) {
  using mach::chooseBuckets;
  // The index has 1000 buckets and two hashes per entity. Its single entity sits in buckets 5 and
  // 500, so bucket 5 carries a load while 6 and 7 are empty.
  dataset::mach::MachIndex index(1000, 2);
  index.insert(99, {5, 500});
  // The chosen buckets are compared as a set, since their order is not what these cases check.
  auto sorted = [](std::vector<uint32_t> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  // Most frequent first, ties to the higher score sum.
  std::vector<mach::TopBuckets> tops = {{{0.9f, 5}, {0.8f, 6}},
                                        {{0.7f, 5}, {0.6f, 7}}};
  // Bucket 5 is in both lists and comes first. Buckets 6 and 7 appear once each, and 0.8 beats
  // 0.6, so 6 takes the second place.
  EXPECT_EQ(sorted(chooseBuckets(tops, index, 2, 0, false)),
            (std::vector<uint32_t>{5, 6}));
  // Sampling more than needed prefers the least loaded buckets.
  std::vector<mach::TopBuckets> three = {{{0.9f, 5}, {0.8f, 6}, {0.7f, 7}}};
  // Three candidates are sampled for two places. Bucket 5 has the best score, 0.9, but already
  // holds entity 99, so the two empty buckets win.
  EXPECT_EQ(sorted(chooseBuckets(three, index, 3, 0, false)),
            (std::vector<uint32_t>{6, 7}));
  // All random, or random draws that only add frequency.
  EXPECT_EQ(chooseBuckets(tops, index, 2, 2, false).size(), 2u);
  auto mixed = chooseBuckets(tops, index, 2, 2, true);
  ASSERT_EQ(mixed.size(), 2u);
  // The two buckets must differ even if a random draw hits a bucket that the scores also favour,
  // or the entity would end up with fewer distinct buckets than hashes.
  EXPECT_NE(mixed[0], mixed[1]);

  // The limits follow from the index: no more than 2 random hashes, and a sample between its 2
  // hashes and its 1000 buckets.
  expectMessages<std::invalid_argument>({
      {[&] { chooseBuckets(tops, index, 2, 3, true); },
       "num_random_hashes cannot be greater than num hashes."},
      {[&] { chooseBuckets(tops, index, 1, 0, false); },
       "Sampling from fewer buckets than num_hashes is not supported. If "
       "you'd like to introduce using fewer hashes, please reset the number "
       "of hashes for the index."},
      {[&] { chooseBuckets(tops, index, 1001, 0, false); },
       "Cannot sample more buckets than there are in the index."},
  });
}

// Makes one row per document from 12 words out of 5000, with no key word. Two documents rarely
// share a word, so their texts alone set them apart.
std::string unseenDocuments(uint32_t docs, uint32_t first_id) {
  std::mt19937 gen(17);
  std::string csv = "text,label\n";
  for (uint32_t d = 0; d < docs; d++) {
    std::string text;
    for (int w = 0; w < 12; w++) text += "w" + std::to_string(gen() % 5000) + " ";
    csv += text + "," + std::to_string(first_id + d) + "\n";
  }
  return csv;
}

// Introduces 200 documents to an untrained network and checks that predicting on the same texts
// brings the documents back.
TEST(OVEXMachClassifier, IntroducesDocumentsWithoutTraining) {
  python::testing::startInterpreter();
  // A fresh network's start decides how many documents come out first.
  setSeed(11);
  // A symmetric activation keeps a fresh network's outputs input-specific.
  auto front = makeFront(10, {{"extreme_output_dim", uint32_t{4000}},
                              {"embedding_dimension", uint32_t{128}},
                              {"use_tanh", true}},
                         true, 20000);
  // Removes the ten classes the index starts with. Otherwise the count below would be 210, and
  // those classes could compete in the predictions.
  front->clearIndex();
  auto text = unseenDocuments(200, 1000);
  front->introduceDocuments(source("docs.csv", text), {}, {"text"},
                            std::nullopt, 0, false, true, false, false);
  auto index = front->getIndex();
  EXPECT_EQ(index->numEntities(), 200u);

  // The queries are read back from the same CSV text that was introduced, so row d belongs to id
  // 1000 + d. The header line is skipped, and each row is cut at its first comma, which is safe as
  // the words contain none.
  MapInputBatch rows;
  std::istringstream lines(text);
  std::string line;
  std::getline(lines, line);
  while (std::getline(lines, line)) {
    rows.push_back({{"text", line.substr(0, line.find(','))}});
  }
  auto predictions = backendOf(*front).predictImpl(rows, false, 1u);
  uint32_t first = 0;
  for (uint32_t d = 0; d < 200; d++) {
    // The emptiness check must come first, since a row whose buckets lead to no document would
    // have no entry to read.
    first += !predictions[d].empty() && predictions[d][0].first == 1000 + d;
  }
  EXPECT_GE(first, 180u);
}

// Follows ids through introduction, refusal and forgetting on one model, so each step relies on
// the index the earlier ones left behind.
TEST(OVEXMachClassifier, DocumentIdsAndRepeats) {
  python::testing::startInterpreter();
  auto front = makeFront(10, {{"extreme_output_dim", uint32_t{100}}}, true,
                         5000, ';');
  front->clearIndex();
  // Id 12 appears in two rows and is still a single entity. The id 3000000000 is above the largest
  // signed 32-bit value, 2147483647, and must be kept unsigned on its whole way to the index.
  front->introduceDocuments(
      source("ids.csv", "text,label\nkey1 a,12\nkey2 b,12;40\nkey3 c,"
                        "3000000000\n"),
      {}, {"text"}, std::nullopt, 0, false, true, false, false);
  auto index = front->getIndex();
  // The two entities are 12 and 3000000000. The 40 in "12;40" does not become one: of several ids
  // in a field only the first is entered.
  EXPECT_EQ(index->numEntities(), 2u);
  EXPECT_EQ(index->getHashes(12).size(), 7u);
  EXPECT_EQ(index->getHashes(3000000000u).size(), 7u);

  // A refused id names the file and its line.
  auto in_file = [](const std::string& name) {
    return " In file '" +
           (std::filesystem::temp_directory_path() /
            ("velmora-ovex-mach-v1-" + std::to_string(::getpid())) / name)
               .string() +
           "', line 2.";
  };
  expectMessages<std::invalid_argument>({
      {[&] {
         // The first row, id 13, is valid and new, and the second repeats id 12 from above. The
         // refusal thus comes when part of the file has already been handled, which the check on
         // id 13 further down depends on.
         front->introduceDocuments(
             source("again.csv", "text,label\nkey5 a,13\nkey1 a,12\n"), {},
             {"text"}, std::nullopt, 0, false, true, false, false);
       },
       "Manually adding a previously seen label: 12. Please use a new label "
       "for any new insertions."},
      {[&] {
         front->introduceDocuments(source("neg.csv", "text,label\nkey a,-1\n"),
                                   {}, {"text"}, std::nullopt, 0, false, true,
                                   false, false);
       },
       "Invalid row '-1' in column 'label'. The column takes whole numbers "
       "from 0 to 4294967294." +
           in_file("neg.csv")},
      {[&] {
         // This is 2 to the power of 32. Cut to 32 bits it would become 0, a valid id, so the
         // range has to be checked before the number is narrowed.
         front->introduceDocuments(
             source("wide.csv", "text,label\nkey a,4294967296\n"), {}, {"text"},
             std::nullopt, 0, false, true, false, false);
       },
       "Invalid row '4294967296' in column 'label'. The column takes whole "
       "numbers from 0 to 4294967294." +
           in_file("wide.csv")},
      {[&] {
         // The largest 32-bit value fits the type but is still refused, which makes 4294967294 the
         // highest usable id.
         front->introduceDocuments(
             source("last.csv", "text,label\nkey a,4294967295\n"), {},
             {"text"}, std::nullopt, 0, false, true, false, false);
       },
       "Invalid row '4294967295' in column 'label'. The column takes whole "
       "numbers from 0 to 4294967294." +
           in_file("last.csv")},
      {[&] {
         // Digits at the start are not enough: the whole field must be a number, or this row would
         // be read as id 7.
         front->introduceDocuments(
             source("text.csv", "text,label\nkey a,7abc\n"), {}, {"text"},
             std::nullopt, 0, false, true, false, false);
       },
       "Invalid row '7abc' in column 'label'. The column takes whole numbers "
       "from 0 to 4294967294." +
           in_file("text.csv")},
      {[&] {
         front->introduceDocuments(
             source("fraction.csv", "text,label\nkey a,2.5\n"), {}, {"text"},
             std::nullopt, 0, false, true, false, false);
       },
       "Invalid row '2.5' in column 'label': 2.5 is not a whole number. The "
       "column takes whole numbers from 0 to 4294967294." +
           in_file("fraction.csv")},
      {[&] {
         // A label passed as text is refused even when it spells a whole number, both when
         // introducing and when forgetting.
         front->introduceLabel({{{"text", "a"}}}, Label(std::string("5")),
                               std::nullopt, 0, false, false);
       },
       "Invalid label '5': the model takes whole numbers as labels, not text."},
      {[&] { front->forget(Label(std::string("12"))); },
       "Invalid label '12': the model takes whole numbers as labels, not text."},
      {[&] {
         // The upper limit holds for labels handed over directly too, not only for those read from
         // a file.
         front->introduceLabel({{{"text", "a"}}}, Label(4294967295u),
                               std::nullopt, 0, false, false);
       },
       "Invalid label 4294967295: the model takes whole numbers from 0 to "
       "4294967294 as labels."},
      {[&] { front->forget(Label(4294967295u)); },
       "Invalid label 4294967295: the model takes whole numbers from 0 to "
       "4294967294 as labels."},
  });
  // The document before the refused one is taken out again; without the
  // refused row the file goes in.
  EXPECT_FALSE(index->entityToHashes().count(13));
  front->introduceDocuments(source("again.csv", "text,label\nkey5 a,13\n"),
                            {}, {"text"}, std::nullopt, 0, false, true, false,
                            false);
  EXPECT_TRUE(index->entityToHashes().count(13));

  // Both samples describe one label, which gets seven buckets in total and not seven per sample.
  front->introduceLabel({{{"text", "x y"}}, {{"text", "x z"}}}, Label(77u),
                        std::nullopt, 0, false, false);
  EXPECT_EQ(index->getHashes(77).size(), 7u);
  front->introduceDocument({{"text", "some words of a new document here"}}, {},
                           {"text"}, Label(78u), std::nullopt, 0, false, false);
  EXPECT_EQ(index->getHashes(78).size(), 7u);

  testing::internal::CaptureStderr();
  // These five ids are all that the index holds at this point. The expected text contains the
  // warning once, so it must appear only when the last id goes and not on each call.
  for (uint32_t id : {12u, 13u, 77u, 78u, 3000000000u}) front->forget(Label(id));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Warning. Every learned class has been forgotten. The model will "
            "currently return nothing on calls to evaluate, predict, or "
            "predictBatch.\n");
  EXPECT_EQ(index->numEntities(), 0u);
  // An emptied index keeps its bucket range, so it still fits the output layer.
  EXPECT_EQ(index->outputRange(), 100u);
}

TEST(OVEXMachClassifier, SamplingFollowsTheIndex) {
  python::testing::startInterpreter();
  auto front = makeFront(10, {{"extreme_output_dim", uint32_t{50000}},
                              {"extreme_num_hashes", uint32_t{8}},
                              {"embedding_dimension", uint32_t{8}}});
  // Tells whether the output layer currently picks its neurons through the MACH index. The cast
  // gives null for any other kind of neuron index, which becomes false.
  auto uses_index = [&] {
    return static_cast<bool>(std::dynamic_pointer_cast<tovel::MachNeuronIndex>(
        outputLayer(*front)->kernel()->neuronIndex()));
  };
  // Ten classes with eight hashes fill at most 80 of the 50000 buckets, a share of 0.0016. That
  // lies above the threshold of 0 and below 0.01, in line with index sampling being off for the
  // first and on for the second.
  EXPECT_TRUE(uses_index());
  front->setMachSamplingThreshold(0.0f);
  EXPECT_FALSE(uses_index());
  front->setMachSamplingThreshold(0.01f);
  EXPECT_TRUE(uses_index());
  front->clearIndex();
  // With no document left there is no bucket to sample from, so the layer must drop the index
  // although the threshold is unchanged.
  EXPECT_FALSE(uses_index());
  auto other = std::make_shared<dataset::mach::MachIndex>(50000, 8, 3);
  front->setIndex(other);
  // Compares pointers: the model holds the very object it was given, not a copy. Changes made
  // through either handle show in both.
  EXPECT_EQ(front->getIndex(), other);
  EXPECT_TRUE(uses_index());
  // The range of a new index must equal the size of the output layer, because bucket numbers are
  // used as neuron numbers.
  expectMessages<std::invalid_argument>({
      {[&] {
         front->setIndex(std::make_shared<dataset::mach::MachIndex>(100, 8));
       },
       "Output range mismatch in new index. Index output range should be "
       "50000 but provided an index with range = 100."},
  });
}


// Follows the store of training samples through enabling, filling and clearing.
TEST(OVEXMachClassifier, BalancingSampleStore) {
  python::testing::startInterpreter();
  auto front = makeFront(10, {{"extreme_output_dim", uint32_t{100}}});
  auto& backend = backendOf(*front);
  EXPECT_FALSE(backend.rlhfSampler());
  testing::internal::CaptureStdout();
  front->enableRlhf(3, 2);
  // Enabling a second time only prints a line. The limits of the first call, three documents with
  // two samples each, stay in force.
  front->enableRlhf(5, 5);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "rlhf already enabled.\n");
  ASSERT_TRUE(backend.rlhfSampler());
  EXPECT_EQ(backend.rlhfSampler()->maxDocs(), 3u);

  // Ten documents with four rows each offer more than the store may hold in both directions, so
  // both of its limits are reached.
  train(*front, source("store.csv", documentRows(10, 4, 9)), 1);
  // Once three documents are in, the store takes nothing more.
  EXPECT_EQ(backend.rlhfSampler()->numDocuments(), 3u);
  for (const auto& [doc, list] : backend.rlhfSampler()->samples()) {
    EXPECT_LE(list.size(), 2u);
  }
  expectMessages<std::invalid_argument>({
      {[&] { train(*front, source("empty.csv", "text,label\n"), 1); },
       "No data found for training."},
  });
  // Clearing the index empties the store too, so no samples remain for ids the model no longer
  // knows. Its limits survive, and it can fill again.
  front->clearIndex();
  EXPECT_EQ(backend.rlhfSampler()->numDocuments(), 0u);
  EXPECT_EQ(backend.rlhfSampler()->maxDocs(), 3u);
}


TEST(OVEXMachClassifier, AssociateAndUpvote) {
  python::testing::startInterpreter();
  auto plain = makeFront(10, {{"extreme_output_dim", uint32_t{100}}});
  std::string rlhf_message =
      "This model was not configured to support rlhf. Please pass {'rlhf': "
      "True} in the model options or call enable_rlhf().";
  // Without a store both calls fail with a runtime error that tells the user how to enable it.
  expectMessages<std::runtime_error>({
      {[&] { plain->associate({{"a", "b"}}, 4, 4, 4, 0.01f, 1, false, 8); },
       rlhf_message},
      {[&] { plain->upvote({{"a", 1}}, 4, 4, 0.01f, 1, 8); }, rlhf_message},
  });

  // The clock seeds the shuffles otherwise; fix them so a run repeats.
  setSeed(23);
  auto front = makeFront(100, {{"extreme_output_dim", uint32_t{1000}},
                               {"embedding_dimension", uint32_t{64}},
                               {"rlhf", true}},
                         true, 20000);
  // The sigmoid outputs sit on a plateau for the first few epochs; ten leave
  // room past it for any shuffle.
  train(*front, source("fb.csv", documentRows(100, 10, 11)), 10, {}, nullptr,
        {}, 0.02f);
  // Measures first-place precision on 100 validation rows drawn with their own seed. The same rows
  // come out on each call, so values taken before and after feedback can be compared directly.
  auto precision = [&] {
    return front
        ->evaluate(source("fb-val.csv", documentRows(100, 1, 12)),
                   {"precision@1"}, false, false, py::dict())
        .cast<py::dict>()["val_precision@1"]
        .cast<std::vector<double>>()
        .back();
  };
  double before = precision();
  EXPECT_GE(before, 0.9);

  // Counts the texts whose first prediction is the class assigned to their position, (i * 7) %
  // 100: position 3 expects class 21 and position 15 expects class 5. The pairs and the votes
  // below use the same formula and must keep to it.
  auto first_hits = [&](const std::vector<std::string>& sources) {
    uint32_t hits = 0;
    for (uint32_t i = 0; i < sources.size(); i++) {
      auto top = front->predict({{"text", sources[i]}}, false, false, 1u)
                     .cast<std::vector<std::pair<uint32_t, double>>>();
      hits += !top.empty() && top[0].first == (i * 7) % 100;
    }
    return hits;
  };

  std::vector<std::pair<std::string, std::string>> pairs;
  std::vector<std::string> sources;
  // 7 and 100 share no factor, so the 20 new words go to 20 different classes. None of the words
  // occurs in the training rows, so a hit has to come from the association.
  for (uint32_t i = 0; i < 20; i++) {
    sources.push_back("query" + std::to_string(i));
    pairs.emplace_back(sources.back(),
                       "f3 key" + std::to_string((i * 7) % 100) + " f7");
  }
  front->associate(pairs, 4, 16, 50, 0.01f, 5, true, 32);
  EXPECT_GE(first_hits(sources), 18u);
  // Feedback must not wipe out what was learned before: about two of the 100 validation rows may
  // be lost.
  EXPECT_GE(precision(), before - 0.02);

  std::vector<std::pair<std::string, uint32_t>> votes;
  std::vector<std::string> vote_sources;
  for (uint32_t i = 0; i < 20; i++) {
    // The votes use words of their own, so their hits cannot come from the association step above.
    vote_sources.push_back("vote" + std::to_string(i));
    votes.emplace_back(vote_sources.back(), (i * 7) % 100);
  }
  front->upvote(votes, 16, 50, 0.01f, 5, 32);
  EXPECT_GE(first_hits(vote_sources), 18u);
  // Still measured against the value from before any feedback, so the losses of both steps
  // together must stay within the margin.
  EXPECT_GE(precision(), before - 0.02);
}

}  // namespace
}  // namespace velmora::automl::ovex
