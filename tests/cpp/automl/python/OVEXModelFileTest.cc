// The model-builder file: its layout, what save, checkpoint and the stream
// form keep, the class versions it accepts, the backend types it knows, and
// damaged or failed saves.

#include <velmora/automl/python/OVEXClassifier.h>
#include <velmora/Version.h>
#include <velmora/utils/Exceptions.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <sstream>

#include "automl/python/OVEXTesting.h"
#include "core/MessageCases.h"

namespace velmora::automl::ovex {
namespace {

using namespace testing;
using tovel::testing::expectMessages;

// Class version and version string: 4 + 8 + 14 bytes.
constexpr size_t kHeaderSize = 26;

// The cast is to a reference, so a front holding another kind of backend throws std::bad_cast here
// instead of handing on a null pointer.
utils::Classifier& classifierOf(OVEX& front) {
  return *dynamic_cast<OVEXClassifier&>(front.backend()).classifier();
}

// Copies the scores into a plain vector, so that EXPECT_EQ compares them value by value and
// exactly. Nothing is rounded: a reloaded model has to give the very same floats.
std::vector<float> outputs(OVEX& front, const MapInputBatch& rows) {
  auto array = front.predictBatch(rows, false, false, std::nullopt)
                   .cast<py::array_t<float>>();
  // size() counts the elements over all dimensions, so the rows lie end to end in the vector and
  // the array's shape is not compared.
  return {array.data(), array.data() + array.size()};
}

// Differs from outputs() in the third argument, which asks for class numbers in place of scores.
std::vector<uint32_t> classes(OVEX& front, const MapInputBatch& rows) {
  return front.predictBatch(rows, false, true, std::nullopt)
      .cast<std::vector<uint32_t>>();
}

// The rows hold input columns only and serve for prediction; the row used for training in the
// checkpoint test adds a label.
const MapInputBatch kRows = {
    {{"text", "f1 key2"}, {"colour", "c2"}, {"amount", "22"}},
    {{"text", "key0 f3"}, {"colour", "c1"}, {"amount", "5.5"}},
    {{"text", "f9 key3"}, {"colour", "c3"}, {"amount", "39"}},
    {{"text", "f4"}, {"colour", "c0"}, {"amount", "12"}},
};

class OVEXModelFile : public OVEXFront {
 protected:
  // A small model trained for a few batches, so the optimizer has state.
  std::shared_ptr<OVEX> trainedFront() {
    auto front = classificationFront({{"embedding_dimension", 16u}});
    // Without this training a checkpoint would have no built-up optimizer state to carry, and the
    // checkpoint test could not tell a resumed model from a restarted one.
    front->train(tableSource("file-train.csv", 256, 5), 0.01f, 1, {}, nullptr,
                 {}, {}, quietOptions(), nullptr, py::dict());
    return front;
  }
};

TEST_F(OVEXModelFile, LayoutAndStreamForm) {
  auto front = trainedFront();
  auto path = pathOf("layout.model");
  front->save(path);
  auto bytes = readFile(path);

  // The library version names no commit: every build writes the same bytes.
  const unsigned char header[] = {0x03, 0, 0, 0, 0x06, 0, 0, 0, 0, 0, 0, 0};
  // A fatal check, because the comparisons below read up to byte 18 and must not run on a shorter
  // file.
  ASSERT_GT(bytes.size(), kHeaderSize);
  // Numbers are stored with the low byte first: 03 00 00 00 is class version 3, and 06 with seven
  // zero bytes is the 64-bit length of the version string. The string therefore takes bytes 12 to
  // 17.
  EXPECT_EQ(std::memcmp(bytes.data(), header, sizeof header), 0);
  EXPECT_EQ(bytes.substr(12, 6), "0.7.39");

  // The pickled form is the file's bytes; neither save changes the model.
  std::ostringstream stream;
  // Compared with the file as a whole, so a field that changed from one write to the next would
  // fail here even if both forms loaded.
  front->saveStream(stream);
  EXPECT_EQ(stream.str(), bytes);
  // Saves onto the path that already exists: the old content must be replaced, since appended or
  // left-over bytes would break the comparison.
  front->save(path);
  EXPECT_EQ(readFile(path), bytes);

  std::istringstream input(stream.str());
  auto loaded = OVEX::loadStream(input);
  EXPECT_EQ(outputs(*loaded, kRows), outputs(*front, kRows));
}

TEST_F(OVEXModelFile, SaveKeepsPredictionsAndThreshold) {
  auto front = trainedFront();
  // Set by hand so that the file has a value to carry which training did not put there.
  classifierOf(*front).setBinaryPredictionThreshold(0.3f);
  auto path = pathOf("threshold.model");
  front->save(path);

  auto loaded = OVEX::load(path);
  // Read back directly, since equal scores alone would not show that the threshold survived. Exact
  // equality is right because the same float goes out and comes in.
  EXPECT_EQ(classifierOf(*loaded).binaryPredictionThreshold(), 0.3f);
  EXPECT_EQ(outputs(*loaded, kRows), outputs(*front, kRows));
  EXPECT_EQ(classes(*loaded, kRows), classes(*front, kRows));
  EXPECT_EQ(loaded->modelDims(), front->modelDims());
}

TEST_F(OVEXModelFile, CheckpointAddsOnlyOptimizerState) {
  auto front = trainedFront();
  auto saved_path = pathOf("plain.model");
  auto checkpoint_path = pathOf("checkpoint.model");
  front->save(saved_path);
  front->checkpoint(checkpoint_path);
  auto saved = readFile(saved_path);
  auto checkpoint = readFile(checkpoint_path);
  EXPECT_EQ(saved.substr(0, kHeaderSize), checkpoint.substr(0, kHeaderSize));
  // The extra bytes are the optimizer state; the next comparison shows that they do not affect
  // predictions.
  EXPECT_GT(checkpoint.size(), saved.size());

  // Both files are loaded before the original trains any further, so the three models start from
  // the same parameters.
  auto from_checkpoint = OVEX::load(checkpoint_path);
  auto from_save = OVEX::load(saved_path);
  EXPECT_EQ(outputs(*from_checkpoint, kRows), outputs(*from_save, kRows));

  // Training on from the checkpoint continues the optimizer exactly.
  MapInputBatch batch = {{{"text", "f2 key1"}, {"colour", "c1"},
                          {"amount", "14"}, {"label", "green"}}};
  // The three models take one identical step on the same row. As their parameters were equal
  // before it, only the optimizer state can make them differ afterwards.
  front->trainBatch(batch, 0.01f);
  from_checkpoint->trainBatch(batch, 0.01f);
  from_save->trainBatch(batch, 0.01f);
  auto expected = front->getParameters();
  auto resumed = from_checkpoint->getParameters();
  auto restarted = from_save->getParameters();
  // Fatal, because the memcmp below reads expected.size() floats from both buffers.
  ASSERT_EQ(expected.size(), resumed.size());
  // Compares bits with no tolerance: a resumed run has to be the same run, not merely a close one.
  EXPECT_EQ(std::memcmp(expected.data(), resumed.data(),
                        expected.size() * sizeof(float)),
            0);
  // Guards the test itself. If a model without optimizer state ended at the same parameters, the
  // match above would prove nothing about the checkpoint.
  EXPECT_NE(std::memcmp(expected.data(), restarted.data(),
                        expected.size() * sizeof(float)),
            0);

  // Saving again after a checkpoint leaves optimizer state out.
  front->save(saved_path);
  // The model has been checkpointed and trained once more by now, so this also shows that writing
  // a checkpoint does not switch later saves to the larger form.
  EXPECT_LT(readFile(saved_path).size(), checkpoint.size());
}

// The file's bytes with the class version and the version string (by
// default as builds that named a commit in their files wrote it) replaced.
std::string withHeader(std::string bytes, uint32_t class_version,
                       const std::string& version = "0.7.39+9da477f") {
  // Works on the by-value copy, so a caller can derive many variants from one original.
  std::memcpy(bytes.data(), &class_version, sizeof class_version);
  uint64_t length = 0;
  // Copied out with memcpy because offset 4 is not aligned for a 64-bit read.
  std::memcpy(&length, bytes.data() + 4, sizeof length);
  // Needs the old length to know how much to cut. With the default version a 6-byte string becomes
  // 14 bytes, so the body moves from offset 18 to 26 but is otherwise untouched.
  bytes.replace(12, length, version);
  length = version.size();
  // The stored length has to follow the new string, or the reader would take body bytes for text
  // or text for body. It lies before the replaced range, so its offset is still 4.
  std::memcpy(bytes.data() + 4, &length, sizeof length);
  return bytes;
}

std::shared_ptr<OVEX> loadBytes(const std::string& bytes) {
  // The stream lives only for this call, so the returned model must have read what it needs by
  // then. Exceptions from the load pass straight to the caller.
  std::istringstream input(bytes);
  return OVEX::loadStream(input);
}

TEST_F(OVEXModelFile, ClassVersionsAndBackendTypes) {
  std::ostringstream stream;
  // An untrained model is enough, as the cases below vary the header and the backend type, not the
  // weights.
  classificationFront({{"embedding_dimension", 4u}})->saveStream(stream);
  auto bytes = stream.str();

  // Another library version writing the same layout loads.
  EXPECT_NO_THROW(loadBytes(withHeader(bytes, 3, "0.7.12+0000000")));

  // A class version the running library never writes, in a file that names
  // the running library: damaged, and no downgrade would read it.
  auto damaged = [](uint32_t class_version) {
    // Expected when the file names the running version itself. The part after the plus sign is
    // dropped, so 0.7.39+9da477f is reported as v0.7.39.
    return "Its class version field holds " + std::to_string(class_version) +
           ", which is not one velmora v0.7.39 (the version it names) writes.";
  };
  // Expected for class version 1 under the name 0.6.12, where going back to that release can help.
  // Class version 4 under the same name gets another message, because a higher number than the
  // running library's 3 cannot come from an older release.
  const std::string incompatible =
      "The model you are loading is not compatible with the current version "
      "of velmora (v0.7.39). Please downgrade to the version the model was "
      "saved with (v0.6.12)";
  // Gives the bytes of a well-formed current file whose backend reports any type asked for, so the
  // type lookup is reached with the header checks already passed.
  auto scripted = [](const std::string& type) {
    auto backend = std::make_unique<ScriptedBackend>();
    backend->type = type;
    std::ostringstream out;
    OVEX(std::move(backend)).saveStream(out);
    return out.str();
  };
  // Pairs calls with the messages they must raise. Versions 0, 1 and 4 are stopped by the header,
  // while 2 is accepted there and fails only once the older reader meets the current body. The
  // type with one extra letter shows that names are matched whole and not by their beginning.
  expectMessages<std::invalid_argument>({
      {[&] { loadBytes(withHeader(bytes, 4)); }, damaged(4)},
      {[&] { loadBytes(withHeader(bytes, 1)); }, damaged(1)},
      {[&] { loadBytes(withHeader(bytes, 0)); }, damaged(0)},
      {[&] { loadBytes(withHeader(bytes, 1, "0.6.12+0000000")); },
       incompatible},
      {[&] { loadBytes(withHeader(bytes, 4, "0.6.12+0000000")); },
       "Its class version field holds 4, which is newer than any velmora "
       "v0.6.12 (the version it names) could write."},
      {[&] { loadBytes(scripted("x")); }, "Invalid backend type 'x'."},
      {[&] { loadBytes(scripted("ovex_classifierx")); },
       "Invalid backend type 'ovex_classifierx'."},
      // The older layout reads a backend by its class name, and an archive
      // tree is none.
      {[&] { loadBytes(withHeader(bytes, 2)); },
       "Saved model holds a velmora::ar::Map where its backend belongs."},
  });
}

// A small model of each backend kind, by the kind's "type".
std::vector<std::pair<std::string, std::function<std::shared_ptr<OVEX>()>>>
everyBackendKind() {
  auto text = std::make_shared<TextDataType>();
  OptionMap small = {{"embedding_dimension", 8u}, {"input_dim", 1000u}};
  // Copied before the MACH options are set, so the other kinds keep the plain options.
  auto mach_options = small;
  mach_options.set("extreme_classification", true);
  mach_options.set("extreme_output_dim", 50u);
  mach_options.set("extreme_num_hashes", 2u);

  // Returns builders instead of models, so a caller pays only for the kinds it builds. They
  // capture by value because they outlive this function's locals, and a new model is made on each
  // call.
  return {
      {"ovex_classifier", [=] { return classificationFront(small); }},
      {"ovex_regression",
       [=] {
         // Same constructor form as the other tabular kinds; here the target y is numerical, with
         // the range 0 to 10.
         return std::make_shared<OVEX>(
             ColumnDataTypes{{"text", text},
                             {"y", std::make_shared<NumericalDataType>(
                                       std::make_pair(0.0, 10.0))}},
             UserTemporalRelationships{}, "y", 20u, false, "d", 0u, ',',
             std::nullopt, small);
       }},
      {"ovex_recurrent",
       [=] {
         // The target is a sequence of up to 3 steps over 5 classes, which makes the dimension 15
         // = 3 * 5 that a damage case below quotes.
         return std::make_shared<OVEX>(
             ColumnDataTypes{
                 {"text", text},
                 {"seq", std::make_shared<SequenceDataType>(' ', 3u)}},
             UserTemporalRelationships{}, "seq", 5u, false, "d", 0u, ',',
             std::nullopt, small);
       }},
      {"ovex_graph",
       [=] {
         // The node id and neighbours columns are what set this table apart from a plain
         // classifier's.
         return std::make_shared<OVEX>(
             ColumnDataTypes{
                 {"node", std::make_shared<NodeIDDataType>()},
                 {"nbrs", std::make_shared<NeighborsDataType>()},
                 {"f", std::make_shared<NumericalDataType>(
                           std::make_pair(0.0, 1.0))},
                 {"label", std::make_shared<CategoricalDataType>()}},
             UserTemporalRelationships{}, "label", 3u, true, "d", 0u, ',',
             std::nullopt, small);
       }},
      {"ovex_mach",
       [=] {
         // The target is categorical as for the classifier, and the options select MACH. The
         // network has 50 outputs for 100 classes, so its label dimension is 50 and not the class
         // count.
         return std::make_shared<OVEX>(
             ColumnDataTypes{
                 {"text", text},
                 {"label", std::make_shared<CategoricalDataType>()}},
             UserTemporalRelationships{}, "label", 100u, true, "d", 0u, ',',
             std::nullopt, mach_options);
       }},
      {"ovex_query_reformulation",
       [=] {
         // Takes no column types, only the name of the target column and a model size.
         return std::make_shared<OVEX>(std::nullopt, "phrase", "small", false,
                                       ',', std::nullopt, OptionMap{});
       }},
      {"ovex_svm",
       [=] {
         return std::make_shared<OVEX>("SVM", 3u, 100u, std::nullopt, small);
       }},
  };
}

// Each constructor form reaches its backend, and the file brings the same
// kind back by its "type".
TEST_F(OVEXModelFile, EveryBackendKindComesBackByType) {
  const auto cases = everyBackendKind();
  for (const auto& [type, build] : cases) {
    SCOPED_TRACE(type);
    auto front = build();
    // Reads the type from the archive, the same tree that goes into the file, so this checks the
    // constructor's choice before the file is involved.
    EXPECT_EQ(front->backend().toArchive(false)->getAs<std::string>("type"),
              type);
    std::ostringstream saved;
    front->saveStream(saved);
    auto loaded = loadBytes(saved.str());
    EXPECT_EQ(loaded->backend().toArchive(false)->getAs<std::string>("type"),
              type);
    EXPECT_FALSE(loaded->isV1());
  }
}

// A copy of the tree with the node at `path` replaced; a step names a map
// key or, in a list, a position.
ar::ConstArchivePtr replacedAt(const ar::ConstArchivePtr& node,
                               const std::vector<std::string>& path,
                               const ar::ConstArchivePtr& value,
                               size_t depth = 0) {
  // The end of the path: the value takes the node's place along with everything below it. An empty
  // path therefore replaces the whole tree.
  if (depth == path.size()) {
    return value;
  }
  if (node->type() == "List") {
    auto list = ar::List::make();
    size_t at = std::stoul(path[depth]);
    for (const auto& child : node->list()) {
      // The size of the new list is the position of the child about to be added, so no counter is
      // needed. For step "1" the first child is copied at size 0 and the second is replaced at
      // size 1.
      list->append(list->size() == at
                       ? replacedAt(child, path, value, depth + 1)
                       : child);
    }
    return list;
  }
  auto map = ar::Map::make();
  // Only the nodes along the path are rebuilt; the other children are shared with the source tree,
  // which stays unchanged. A key that is absent gives an equal copy without an error, so a
  // mistyped path shows up as a load that does not throw.
  for (const auto& [key, child] : node->map()) {
    map->set(key, key == path[depth] ? replacedAt(child, path, value, depth + 1)
                                     : child);
  }
  return map;
}

// Saved parts that must agree, each damaged alone in a file's tree, are
// refused at load with what disagrees.
TEST_F(OVEXModelFile, SavedPartsThatDisagreeAreRefusedAtLoad) {
  // Made when first damaged; the graph network is large, so one damage
  // stands for its kind.
  std::map<std::string, std::shared_ptr<OVEX>> fronts;
  auto front = [&](const std::string& type) {
    // Walks the builders but calls only the matching one, so the other kinds cost nothing here.
    if (!fronts.count(type)) {
      for (const auto& [kind, build] : everyBackendKind()) {
        if (kind == type) fronts[type] = build();
      }
    }
    // at() throws for a misspelt kind, where operator[] would insert a null model and return it.
    return fronts.at(type);
  };
  auto text = [](const std::string& value) { return ar::value(value); };
  auto number = [](uint64_t value) { return ar::value(value); };
  struct Damage {
    // One of the kind names given by everyBackendKind().
    std::string backend;
    // Steps start at the root of the backend's archive; the file header is not part of that tree.
    std::vector<std::string> path;
    ar::ConstArchivePtr value;
    std::string message;
  };
  // A rename is often reported from the side that was left alone: with 'colour' changed to
  // 'colouz' in input_transform, the message names 'colour', which const_input_transform still
  // uses. Dimensions follow from the parts: raising max_tokens from 3 to 4 with 5 classes turns 15
  // into 20.
  const std::vector<Damage> damages = {
      {"ovex_classifier",
       {"featurizer", "input_transform", "transformations", "0",
        "output_indices"},
       text("__text_tokenizex__"),
       "Saved transformation 'feature_hash' reads column '__text_tokenized__', "
       "which no input or earlier transformation provides."},
      {"ovex_classifier",
       {"featurizer", "const_input_transform", "transformations", "0",
        "input_column"},
       text("texu"),
       "Saved const_input_transform uses column 'texu', which "
       "input_transform does not use."},
      {"ovex_classifier",
       {"featurizer", "input_transform", "transformations", "1",
        "categorical_columns", "0", "name"},
       text("colouz"),
       "Saved const_input_transform uses column 'colour', which "
       "input_transform does not use."},
      {"ovex_classifier",
       {"featurizer", "input_transform", "transformations", "2",
        "input_columns"},
       ar::value(std::vector<std::string>{"__text_tokenized__",
                                          "__tabular_columns__", "extra"}),
       "Saved input_transform uses column 'extra', which neither "
       "const_input_transform nor label_transform uses."},
      {"ovex_classifier",
       {"featurizer", "const_input_transform", "transformations", "2",
        "hash_range"},
       number(999),
       "Saved const_input_transform writes column "
       "'__featurized_input_indices__' of dimension 999, but input_transform "
       "writes it of dimension 1000."},
      {"ovex_classifier",
       {"featurizer", "tovel_input_columns", "0", "values"},
       text("__featurized_input_valuez__"),
       "Saved featurizer reads input tensor 0 from column "
       "'__featurized_input_valuez__', which input_transform does not write."},
      {"ovex_classifier",
       {"featurizer", "tovel_input_columns"},
       ar::List::make(),
       "Saved featurizer makes 0 input tensors, but the network takes 1."},
      {"ovex_classifier",
       {"featurizer", "label_transform", "max_vocab_size"},
       number(5),
       "Saved featurizer gives label tensor 0 (column '__labels__') dimension "
       "5, but the network's label 0 has dimension 4."},
      {"ovex_classifier",
       {"featurizer", "label_transform", "vocab_key"},
       text("__label_vocaz__"),
       "Saved label_transform does not keep the class names under state key "
       "'__label_vocab__'."},
      {"ovex_regression",
       {"regression_binning", "min"},
       ar::value(1.0f),
       "Saved regression_binning differs in 'min' from the step of "
       "label_transform that writes column '__labels__'."},
      {"ovex_recurrent",
       {"target_name"},
       text("sez"),
       "Saved target_name 'sez' names no column that non_augmenting_transform "
       "reads."},
      {"ovex_recurrent",
       {"featurizer", "augmenting_transform", "transformations", "1",
        "vocab_key"},
       text("__recurrent_vocaz__"),
       "Saved augmenting_transform uses state key '__recurrent_vocaz__', "
       "which non_augmenting_transform does not use."},
      {"ovex_recurrent",
       {"featurizer", "non_augmenting_transform", "transformations", "2",
        "max_tokens"},
       number(4),
       "Saved non_augmenting_transform writes column '__sequential_target__' "
       "of dimension 20, but augmenting_transform writes it of dimension 15."},
      {"ovex_recurrent",
       {"featurizer", "augmenting_transform", "transformations", "1",
        "max_vocab_size"},
       number(6),
       "Saved transformation 'recurrence' needs column 'seq' of dimension 5, "
       "but the column has dimension 6."},
      {"ovex_graph",
       {"featurizer", "input_transform", "transformations", "2",
        "output_column"},
       text("__graph_nbr_idz__"),
       "Saved featurizer reads input tensor 1 from column '__graph_nbr_ids__', "
       "which input_transform does not write."},
      {"ovex_mach",
       {"featurizer", "prehashed_label_transform", "dim"},
       number(51),
       "Saved featurizer gives label tensor 0 (column '__mach_labels__') "
       "dimension 51, but the network's label 0 has dimension 50."},
      {"ovex_mach",
       {"featurizer", "doc_id_transform", "input_column"},
       text("labez"),
       "Saved doc_id_transform uses column 'labez', which label_transform "
       "does not use."},
      {"ovex_mach",
       {"featurizer", "doc_id_transform", "dim"},
       number(7),
       "Saved doc_id_transform writes column '__mach_doc_ids__' of dimension "
       "7, but label_transform writes it of dimension 4294967295."},
      {"ovex_mach",
       {"featurizer", "text_dataset", "text_column"},
       text("texu"),
       "Saved text_column 'texu' names no column that input_transform "
       "reads."},
  };
  tovel::testing::MessageCases cases;
  for (const auto& damage : damages) {
    // The shared model is archived afresh and never altered, so one damage cannot leak into the
    // next and their order does not matter.
    auto tree = replacedAt(front(damage.backend)->backend().toArchive(false),
                           damage.path, damage.value);
    std::ostringstream bytes;
    // Written with the running versions, so the load gets past the header checks and fails on the
    // damaged part. The header has to come before the tree, as in a real file.
    ar::writeVersionHeader(bytes, {OVEX::kClassVersion, kVersion});
    ar::serialize(tree, bytes);
    // The lambda owns its bytes, because the stream is gone by the time expectMessages runs the
    // collected cases.
    cases.emplace_back([bytes = bytes.str()] { loadBytes(bytes); },
                       damage.message);
  }
  expectMessages<std::invalid_argument>(cases);
}

TEST_F(OVEXModelFile, DamagedBytesAndFailedSaves) {
  auto front = trainedFront();
  std::ostringstream stream;
  front->saveStream(stream);
  auto bytes = stream.str();

  // The shortest cuts end before the class version, inside it and inside the length field; the
  // longest lacks a single byte, so losing just the tail must be noticed too.
  for (size_t length : {size_t(0), size_t(3), size_t(11), kHeaderSize - 1,
                        kHeaderSize, kHeaderSize + 9, bytes.size() / 3,
                        bytes.size() / 2, bytes.size() - 1}) {
    // Accepts any standard exception, as what fails first depends on where the cut falls.
    EXPECT_THROW(loadBytes(bytes.substr(0, length)), std::exception)
        << length;
  }
  auto huge_string = withHeader(bytes, 3);
  // Sets the string length to 2^64 - 1, far beyond the data that follows; the reader must end in
  // an exception.
  std::memset(huge_string.data() + 4, 0xff, 8);
  EXPECT_THROW(loadBytes(huge_string), std::exception);

  EXPECT_THROW(OVEX::load(pathOf("no-such-dir/none.model")),
               std::runtime_error);

  // A backend that cannot archive itself leaves the old file and writes
  // nothing to a stream.
  auto path = pathOf("kept.model");
  front->save(path);
  auto failing = std::make_unique<ScriptedBackend>();
  failing->fail = true;
  OVEX broken(std::move(failing));
  // Both members have the same signature, so one loop can drive them through a member pointer.
  for (auto save : {&OVEX::save, &OVEX::checkpoint}) {
    try {
      (broken.*save)(path);
      // Reached only if the save returned normally. It records the failure without throwing, so
      // the handler below does not run for it.
      ADD_FAILURE() << "saved";
    } catch (const std::runtime_error& e) {
      // The text is the backend's own, which shows that its error arrives unchanged and was not
      // replaced by one about the file.
      EXPECT_STREQ(e.what(), "no archive");
    }
  }
  // Two failed writes went to this path, so the archive must be made before the old file is
  // touched. The stream's bytes can stand for the file's because both forms write the same.
  EXPECT_EQ(readFile(path), bytes);
  std::ostringstream untouched;
  EXPECT_THROW(broken.saveStream(untouched), std::runtime_error);
  EXPECT_TRUE(untouched.str().empty());
}

}  // namespace
}  // namespace velmora::automl::ovex
