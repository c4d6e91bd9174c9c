// Older model-builder files holding a first-generation MACH model: written
// row by row from models trained in memory, they load converted and answer
// as the same model converted in memory; damaged ones fail with exceptions.

#include <velmora/archive/BinaryArchives.h>
#include <velmora/automl/python/OVEX.h>
#include <velmora/automl/python/OVEXMach.h>
#include <velmora/automl/python/OVEXMachClassifier.h>
#include <velmora/dataset/FileDataSource.h>
#include <velmora/dataset/blocks/TabularHashFeatures.h>

#include <cereal/types/polymorphic.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "automl/python/MachV1Files.h"
#include "core/MessageCases.h"
#include "core/python/ScratchModule.h"

namespace velmora::automl::ovex {
namespace {

using testing::MachV1File;
using tovel::testing::expectMessages;

// Rows come out in rounds, one row per document per round, so neighbouring rows carry different
// labels. With colour, document 4 gives a row like "f17 key4,c1,4": the f word is noise drawn from
// 20 values, the key word identifies the document, and the colour is 4 % 3. The fixed seed makes
// the text repeatable.
dataset::DataSourcePtr documents(uint32_t docs, uint32_t rows_per_doc,
                                 uint32_t seed, bool with_colour) {
  std::mt19937 gen(seed);
  std::string csv = with_colour ? "text,colour,label\n" : "text,label\n";
  for (uint32_t r = 0; r < rows_per_doc; r++) {
    for (uint32_t d = 0; d < docs; d++) {
      csv += "f" + std::to_string(gen() % 20) + " key" + std::to_string(d) +
             (with_colour ? ",c" + std::to_string(d % 3) : "") + "," +
             std::to_string(d) + "\n";
    }
  }
  // The process id keeps test processes running side by side from writing over one another's
  // files. Within one process the name depends on with_colour alone, so a second call with the
  // same flag replaces the file; a source should be used up before the next call, as trainedV1
  // does.
  auto dir = std::filesystem::temp_directory_path() /
             ("velmora-mach-v1-files-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto path = (dir / ("docs" + std::to_string(with_colour) + ".csv")).string();
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the data source is given its path.
  std::ofstream(path) << csv;
  return std::make_shared<dataset::FileDataSource>(path);
}

// A small first-generation model trained in memory: a dense output of 20
// buckets, so its network has an older form.
std::unique_ptr<OVEX> trainedV1(bool rlhf, bool with_colour = false) {
  // The interpreter has to run before the py::dict passed to train below is created.
  python::testing::startInterpreter();
  OptionMap options{{"extreme_classification", true},
                    {"v1", true},
                    {"extreme_output_dim", uint32_t{20}},
                    {"extreme_num_hashes", uint32_t{2}},
                    {"embedding_dimension", uint32_t{4}},
                    {"input_dim", uint32_t{100}}};
  if (rlhf) {
    options.set("rlhf", true);
    options.set("rlhf_balancing_docs", uint32_t{4});
    options.set("rlhf_balancing_samples_per_doc", uint32_t{2});
  }
  ColumnDataTypes types{{"text", std::make_shared<TextDataType>()},
                        {"label", std::make_shared<CategoricalDataType>()}};
  if (with_colour) {
    // Colour becomes a second input column beside the text, which is what makes the later
    // in-memory conversion fail.
    types["colour"] = std::make_shared<CategoricalDataType>();
  }
  auto front = std::make_unique<OVEX>(types, UserTemporalRelationships{},
                                      "label", 10, true, "d", 0, ',',
                                      std::nullopt, options);
  TrainOptions quiet;
  // The 10 documents with 8 rows each give 80 rows, so one pass is five batches of 16.
  quiet.batch_size = 16;
  quiet.verbose = false;
  front->train(documents(10, 8, 3, with_colour), 0.05f, 3, {}, nullptr, {},
               {}, quiet, nullptr, py::dict());
  return front;
}

OVEXMachClassifier& firstGeneration(OVEX& front) {
  // The reference belongs to the front and lasts only as long as its backend does. On a front that
  // has been migrated the cast throws std::bad_cast, so callers take what they need from the old
  // backend before calling migrateToV2.
  return dynamic_cast<OVEXMachClassifier&>(front.backend());
}

// One trained model of each kind for the tests that only read it.
OVEXMachClassifier& sharedV1(bool rlhf) {
  // Slot 0 is the plain model and slot 1 the one with rlhf, each trained on first use and kept
  // until the process ends. A test that migrates a model must train its own, because a migrated
  // front here would break the cast for the tests that run after it.
  static std::unique_ptr<OVEX> fronts[2];
  auto& front = fronts[rlhf];
  if (!front) {
    front = trainedV1(rlhf);
  }
  return firstGeneration(*front);
}

// Reads a whole file through the front, with its version header and the conversion to the second
// generation.
std::shared_ptr<OVEX> load(const std::string& bytes) {
  std::istringstream input(bytes);
  return OVEX::loadStream(input);
}

// Reads the backend's body alone, without the front's header and before any conversion, so a test
// can look at the first-generation object. The class version is passed in by the caller because it
// is not taken from the body here; 5 is the one the tests expect to load.
std::unique_ptr<OVEXMachClassifier> loadBody(const std::string& body,
                                             uint32_t class_version = 5) {
  std::istringstream input(body);
  ar::BinaryInputArchive archive(input);
  return OVEXMachClassifier::loadOlderBody(archive, class_version);
}

// The rows cover a known key before and after a noise word, a key alone, words absent from
// training, and empty text, so the comparison also reaches inputs that tell the model little or
// nothing.
const MapInputBatch kRows = {{{"text", "key1 f3"}},
                             {{"text", "f7 key4"}},
                             {{"text", "key9"}},
                             {{"text", "nothing known"}},
                             {{"text", ""}}};

// Callers compare two results with ==, without a tolerance: a model converted from a file has to
// give exactly the scores of the one converted in memory.
OVEXBackend::MachPredictions predictions(OVEX& front) {
  return *front.backend().machPredictions(kRows, false, 5);
}

// Per document, its samples as (indices, values, labels).
using StoreView =
    std::map<uint32_t, std::vector<std::tuple<std::vector<uint32_t>,
                                              std::vector<float>,
                                              std::vector<uint32_t>>>>;
// The ordered map makes the comparison independent of the order in which the store walks its
// documents, while the order of samples within a document still counts. A missing store and an
// empty one both give an empty view, so a test that cares must check for presence separately.
StoreView storeOf(OVEX& front) {
  const auto& store = dynamic_cast<OVEXMach&>(front.backend()).rlhfSampler();
  StoreView view;
  if (!store) return view;
  for (const auto& [id, samples] : store->samples()) {
    for (const auto& s : samples) {
      view[id].emplace_back(s.indices, s.values, s.labels);
    }
  }
  return view;
}

TEST(OVEXMachFile, LoadsConvertedAndAnswersAsTheModelMigratedInMemory) {
  for (bool rlhf : {false, true}) {
    SCOPED_TRACE(rlhf);
    auto front = trainedV1(rlhf);
    if (rlhf) {
      // Without documents in the store, the comparison of stores further down would pass on two
      // empty views and prove nothing.
      ASSERT_GT(firstGeneration(*front).rlhfSampler()->numDocuments(), 0u);
    }
    // The bytes must be taken before migrateToV2, which replaces the first-generation backend that
    // MachV1File reads.
    std::string bytes = MachV1File(firstGeneration(*front)).bytes();
    front->migrateToV2();
    ASSERT_FALSE(front->isV1());

    auto loaded = load(bytes);
    EXPECT_FALSE(loaded->isV1());
    EXPECT_EQ(predictions(*loaded), predictions(*front));
    EXPECT_EQ(storeOf(*loaded), storeOf(*front));
    // storeOf cannot tell a missing store from an empty one, so presence is compared here with the
    // rlhf flag.
    EXPECT_EQ(dynamic_cast<OVEXMach&>(loaded->backend()).rlhfSampler()
                  .has_value(),
              rlhf);
  }
}

TEST(OVEXMachFile, BodyHoldsOneLabelBlockWhoseIndexTheConversionKeeps) {
  auto& original = sharedV1(false);
  auto body = loadBody(MachV1File(original).body());

  const auto& lists = body->datasetFactory()->labeledFeaturizer()->blockLists();
  ASSERT_EQ(lists.size(), 3u);
  // Compared by address: the label block in the second list and the one the backend holds must be
  // a single object after loading. Two equal copies would let a change to the index of one go
  // unseen by the other.
  EXPECT_EQ(lists[1].blocks.at(0).get(), body->machLabelBlock().get());
  EXPECT_EQ(body->defaultTopKToReturn(), original.defaultTopKToReturn());
  EXPECT_EQ(body->numBucketsToEval(), original.numBucketsToEval());
  EXPECT_EQ(body->machSamplingThreshold(), original.machSamplingThreshold());
  EXPECT_FALSE(body->rlhfSampler());

  // The index is fetched before the conversion and then compared as a pointer, so the converted
  // backend has to keep this very index and not a rebuilt one.
  auto index = body->machLabelBlock()->index();
  auto converted = body->toSecondGeneration();
  EXPECT_EQ(dynamic_cast<OVEXMach&>(*converted).machIndex(), index);

  // The serialisation library reads the backend by its registered name...
  std::string file = MachV1File(original).bytes();
  // Skips the front's fields to reach the stored backend: 4 bytes, then an 8-byte length and the
  // version text itself. For a version text of six characters the backend would start at byte 18.
  std::istringstream input(file.substr(4 + 8 + std::string(kVersion).size()));
  ar::BinaryInputArchive in(input);
  std::unique_ptr<OVEXBackend> backend;
  in(backend);
  ASSERT_TRUE(backend && backend->isFirstGenerationMach());

  // ...but nothing writes this layout: the network's older form is read
  // only.
  std::ostringstream out;
  ar::BinaryOutputArchive archive(out);
  // A try block instead of EXPECT_THROW gives access to the message. ADD_FAILURE records the
  // failure without throwing, so the check after the block still runs.
  try {
    archive(backend);
    ADD_FAILURE() << "the older body was written";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), tovel::kLoadOnlyMessage);
  }
  // The registered name is already in the output, which shows that the write got past the type
  // lookup and was refused inside the body.
  EXPECT_NE(out.str().find(testing::kOlderMachName), std::string::npos);
}

TEST(OVEXMachFile, VersionsOtherThanTheOlderLayoutsAreRefused) {
  MachV1File file(sharedV1(false));
  file.body_library_version = "0.7.1+old";
  // Works on a copy, so one case's versions do not leak into the next. The library version set
  // above carries a "+old" suffix, and the messages below name plain 0.7.1, so the suffix is cut
  // off before it is reported.
  auto with = [&](uint32_t front_version, uint32_t body_version) {
    MachV1File changed = file;
    changed.front_version = front_version;
    changed.body_version = body_version;
    return changed.bytes();
  };
  const std::string current = "(v0.7.39). Please downgrade to the version "
                              "the model was saved with (v";
  const std::string prefix =
      "The model you are loading is not compatible with the current version "
      "of velmora ";
  // Body versions 4 and 6 lie on either side of the accepted 5. The loadBody case leaves the bytes
  // alone and passes 6 as an argument, and the last case keeps body version 5 so that the front's
  // own field is what fails.
  expectMessages<std::invalid_argument>({
      {[&] { load(with(2, 4)); }, prefix + current + "0.7.1)"},
      {[&] { load(with(2, 6)); }, prefix + current + "0.7.1)"},
      {[&] { loadBody(file.body(), 6); }, prefix + current + "0.7.1)"},
      // Another class version under the running version's name: damage.
      {[&] { load(with(1, 5)); },
       "Its class version field holds 1, which is not one velmora v0.7.39 "
       "(the version it names) writes."},
  });
}

TEST(OVEXMachFile, FeaturizersThatDoNotConvertFailWithDiagnostics) {
  auto& v1 = sharedV1(false);
  // The trained model's own blocks are the raw material: its first list holds a text block
  // followed by a hash block, and the cases below rearrange these.
  const auto& lists = v1.datasetFactory()->labeledFeaturizer()->blockLists();
  auto trained = std::dynamic_pointer_cast<dataset::TextBlock>(
      lists[0].blocks.at(0));
  auto hashes = lists[0].blocks.at(1);
  ASSERT_TRUE(trained);
  ASSERT_TRUE(std::dynamic_pointer_cast<dataset::TabularHashFeatures>(hashes));
  // A block list takes blocks whose columns are all named or all numbered.
  dataset::BlockPtr text = std::make_shared<dataset::TextBlock>(
      dataset::ColumnIdentifier("text"), trained->tokenizer(),
      trained->encoder(), trained->lowercase(), trained->featureDim());
  // Same column, tokenizer and encoder as the block above, so the feature dimension of 1000 is
  // what sets it apart.
  dataset::BlockPtr small = std::make_shared<dataset::TextBlock>(
      dataset::ColumnIdentifier("text"), trained->tokenizer(),
      trained->encoder(), trained->lowercase(), 1000);
  // Replaces the first block list and keeps the label list and the third one, so a failure can be
  // put down to the input blocks. The default range equals the input_dim of 100 in trainedV1; the
  // last case passes std::nullopt to leave the range out.
  auto file = [&](std::vector<dataset::BlockPtr> inputs,
                  std::optional<uint32_t> range = 100u) {
    MachV1File changed(v1);
    changed.block_lists = std::vector<dataset::BlockList>{
        dataset::BlockList(std::move(inputs), range), lists[1], lists[2]};
    return changed;
  };

  // Three block lists, three blocks in the first: both counts on standard
  // error before the exception, and the load fails.
  auto three = file({text, hashes, text});
  ::testing::internal::CaptureStderr();
  EXPECT_THROW(loadBody(three.body())->conversionInfo(), std::invalid_argument);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "n block lists: 3\nblocks in first list: 3\n");
  // Some combinations go in twice, once through conversionInfo on the body and once through a full
  // load, to show that loading runs the same conversion checks and passes their message on
  // unchanged.
  expectMessages<std::invalid_argument>({
      {[&] { load(three.bytes()); },
       "Unexpected number of blocks in featurizer."},
      {[&] { loadBody(file({text, text}).body())->conversionInfo(); },
       "Invalid combinations of blocks."},
      {[&] { load(file({text, text}).bytes()); },
       "Invalid combinations of blocks."},
      {[&] { loadBody(file({hashes, hashes}).body())->conversionInfo(); },
       "Cannot convert non text based models."},
      {[&] {
         loadBody(file({small, small}, std::nullopt).body())->conversionInfo();
       },
       "Invalid parameterization of featurization for conversion."},
  });

  // In memory a failed conversion keeps the first generation: here a second
  // input column, hashed beside the text.
  auto coloured = trainedV1(false, /* with_colour= */ true);
  expectMessages<std::invalid_argument>({
      {[&] { coloured->migrateToV2(); },
       "Introducing documents can only be used when OVEX is configured with "
       "a single text input column and target column. The current model is "
       "configured with 2 input columns."},
  });
  EXPECT_TRUE(coloured->isV1());
}

// Hand-written store forms: a presence byte, documents, ids and caps.
std::string storeBytes(
    const std::vector<std::pair<uint32_t, uint64_t>>& empty_documents,
    const std::vector<uint32_t>& ids, uint64_t max_docs,
    uint64_t max_per_doc) {
  legacy::LeWriter w;
  // A leading 0 announces that a store follows, as the sound empty store at the end of the last
  // test shows. For one document 7 without samples and the id 7, the form is 1 + 8 + 12 + 8 + 4 +
  // 8 + 8 = 49 bytes. No samples are written after a document's count, so a count other than 0
  // would make the reader take the following fields for samples.
  w.u8(0);
  w.u64(empty_documents.size());
  for (const auto& [id, pairs] : empty_documents) {
    w.u32(id);
    w.u64(pairs);
  }
  w.u64(ids.size());
  for (uint32_t id : ids) w.u32(id);
  w.u64(max_docs);
  w.u64(max_per_doc);
  return w.bytes();
}

TEST(OVEXMachFile, DamagedFilesFailWithExceptions) {
  std::vector<std::string> fixtures = {MachV1File(sharedV1(false)).bytes(),
                                       MachV1File(sharedV1(true)).bytes()};

  // Every cut of each file.
  for (const auto& bytes : fixtures) {
    // The whole file has to load first, otherwise the cuts below would throw for some unrelated
    // reason.
    ASSERT_NO_THROW(load(bytes));
    // Starts at the empty file and ends one byte short of the full one, so even the last byte has
    // to be missed by the reader.
    for (size_t n = 0; n < bytes.size(); n++) {
      EXPECT_ANY_THROW(load(bytes.substr(0, n))) << n;
    }
  }

  // Builds a new file object from the shared model for each case, so changes do not add up. A
  // change should swap or drop entries of the file object and leave the objects it shares with the
  // trained model as they are.
  auto changed = [&](const std::function<void(MachV1File&)>& change) {
    MachV1File file(sharedV1(false));
    change(file);
    return file.bytes();
  };
  const std::string shape =
      "A saved first-generation MACH model needs a network with one output, "
      "two labels and one loss.";
  expectMessages<std::invalid_argument>({
      {[&] {
         // An index of 30 buckets is set against the network's dense output of 20.
         load(changed([](MachV1File& f) {
           f.label_block = std::make_shared<dataset::mach::MachBlock>(
               dataset::ColumnIdentifier("label"),
               std::make_shared<dataset::mach::MachIndex>(30, 2));
         }));
       },
       "The model's output dimension 20 does not match the 30 buckets of the "
       "MACH index."},
      {[&] { load(changed([](MachV1File& f) { f.model.labels.pop_back(); })); },
       shape},
      {[&] { load(changed([](MachV1File& f) { f.model.losses.clear(); })); },
       shape},
      {[&] {
         load(changed([](MachV1File& f) {
           f.model.outputs.push_back(f.model.order.front());
         }));
       },
       shape},
      {[&] {
         load(changed([](MachV1File& f) {
           f.model.outputs = {f.model.order.front()};
         }));
       },
       "A saved first-generation MACH model's output is not computed by its "
       "last layer."},
      {[&] {
         // The added tanh layer has the right width of 20 and is both the last layer and the
         // output, so the file gets past the two checks above and fails on the kind of layer.
         load(changed([](MachV1File& f) {
           auto last = f.model.order.back();
           auto tanh = legacy::tanhOp("tanh_9", 20);
           auto after = legacy::DenseFixture::comp(tanh, {last}, "tensor_9");
           f.model.ops.push_back(tanh);
           f.model.order.push_back(after);
           f.model.outputs = {after};
         }));
       },
       "The MACH backend needs a model whose output is computed by a fully "
       "connected layer."},
      // Read as another backend, the body fails that backend's own check.
      {[&] {
         load(changed([](MachV1File& f) {
           f.backend_name = "velmora::automl::ovex::OVEXClassifier";
         }));
       },
       "Its class version field holds 5, which is not one velmora v0.7.39 "
       "(the version it names) writes."},
  });

  // This name is not registered with the serialisation library, so the library's own exception, a
  // std::runtime_error, is expected here instead of std::invalid_argument.
  EXPECT_THROW(load(changed([](MachV1File& f) {
                 f.backend_name = "velmora::Other";
               })),
               std::runtime_error);

  // The stores' own refusals: a cap of 0, a document without samples, ids
  // unlike the documents.
  for (const auto& store : {storeBytes({}, {}, 4, 0),
                            storeBytes({{7, 0}}, {7}, 4, 2),
                            storeBytes({}, {7}, 4, 2)}) {
    EXPECT_THROW(load(changed([&](MachV1File& f) { f.store_bytes = store; })),
                 std::invalid_argument);
  }
  // A sound empty store loads.
  auto empty = load(changed(
      [&](MachV1File& f) { f.store_bytes = storeBytes({}, {}, 4, 2); }));
  // The file is built from the model without rlhf, so the sampler found here can only come from
  // the hand-written bytes.
  EXPECT_TRUE(dynamic_cast<OVEXMach&>(empty->backend()).rlhfSampler());
}

}  // namespace
}  // namespace velmora::automl::ovex
