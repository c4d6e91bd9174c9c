/*
 * Tests how seismic models are written to and read from streams, files and checkpoints. Most
 * checks compare saved bytes: a model is saved, loaded and saved again, or the saved bytes are
 * edited at a known offset to see which check refuses them. The offsets follow the order of the
 * fields at the end of a save: subcube shape, patch shape, optional pool, and for an embedding
 * model also the label cell size and the fine-tuning state. The checkpoint tests run real training
 * with callbacks and then look at the file names and contents left in a temporary directory.
 */
#include "../core/MessageCases.h"
#include "SeismicTesting.h"

// clang-format off
#include <velmora/archive/BinaryArchives.h>
// clang-format on
#include <velmora/seismic/Checkpoint.h>

#include <cereal/types/polymorphic.hpp>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace velmora::tovel::seismic {
namespace {

using testing::arrayOf;
using testing::smallEmbedding;
using testing::valuesOf;
using tovel::testing::expectMessages;

template <typename T>
std::string bytesOf(const T& model) {
  // Binary mode keeps newline bytes as they are, which matters for comparing these bytes with file
  // contents.
  std::ostringstream out(std::ios::binary);
  model.saveStream(out);
  return out.str();
}

std::string readFile(const std::string& path) {
  // A file that cannot be opened reads as an empty string and raises no error, so two missing
  // files would compare equal.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Little-endian bytes of the values, in order.
template <typename T>
std::string littleEndian(std::initializer_list<T> values) {
  std::string out;
  for (T v : values) {
    char bytes[sizeof(T)];
    // Copies the value as it lies in memory, so the result is little-endian only on a
    // little-endian machine. There a uint32_t of 2 becomes the bytes 02 00 00 00.
    std::memcpy(bytes, &v, sizeof(T));
    out.append(bytes, sizeof(T));
  }
  return out;
}

// Shape extents and the label cell size are saved as 64-bit values, unlike the 32-bit fine-tuning
// state.
std::string u64s(std::initializer_list<uint64_t> values) {
  return littleEndian(values);
}

// The last two fields of an embedding model in the pretraining state.
const std::string kEmbeddingTail = u64s({32}) + littleEndian<uint32_t>({0});

bool endsWith(const std::string& s, const std::string& tail) {
  // The size test must come first: with a longer tail the unsigned subtraction would wrap round to
  // a huge position.
  return s.size() >= tail.size() &&
         s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Gives each test a directory of its own and removes it with its contents afterwards.
class SeismicFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random suffix keeps tests that run at the same time out of each other's files.
    _dir = std::filesystem::temp_directory_path() /
           ("velmora_seismic_" + generateRandomHexId(6));
    std::filesystem::create_directories(_dir);
  }
  void TearDown() override { std::filesystem::remove_all(_dir); }
  std::string path(const std::string& name) const {
    return (_dir / name).string();
  }

  std::filesystem::path _dir;
};

TEST(SeismicSavedFormTest, BytesFollowTheFieldLayout) {
  // The length is passed explicitly because the literal starts with zero bytes, at which a plain C
  // string would end. The last four bytes are cereal's id for a shared pointer: object 1, with the
  // high bit set to say that its data follows.
  const std::string head("\x00\x00\x00\x00\x01\x00\x00\x80", 8);
  std::string plain = bytesOf(*smallEmbedding());
  EXPECT_EQ(plain.substr(0, 8), head);
  EXPECT_TRUE(
      endsWith(plain, u64s({16, 16, 16, 4, 4, 4}) + '\x01' + kEmbeddingTail));

  auto pooled = smallEmbedding(16, 4, 2);
  std::string with_pool = bytesOf(*pooled);
  EXPECT_EQ(with_pool.substr(0, 8), head);
  // The optional pool starts with a flag byte that says whether it is empty: 1 and nothing more
  // without a pool, as above, or 0 followed by the three extents.
  std::string pool_tail =
      u64s({16, 16, 16, 4, 4, 4}) + '\x00' + u64s({2, 2, 2});
  EXPECT_TRUE(endsWith(with_pool, pool_tail + kEmbeddingTail));

  SeismicClassifier classifier(pooled, 10, false);
  std::string classifier_bytes = bytesOf(classifier);
  EXPECT_EQ(classifier_bytes.substr(0, 8), head);
  // A classifier stops after the pool. It has neither the label cell size nor the fine-tuning
  // state, which makes its form 12 bytes shorter at the end.
  EXPECT_TRUE(endsWith(classifier_bytes, pool_tail));
}

TEST(SeismicSavedFormTest, RoundTripsKeepModelsAndState) {
  // Pooling by 2 shrinks a patch of 4 x 4 x 4 to 2 x 2 x 2, so a patch has 8 values and a subcube
  // 64 * 8 = 512.
  std::vector<float> values = testing::randomValues(4 * 512, 21);
  PatchArray array = arrayOf(values, 4, 64, 8);
  auto model = smallEmbedding(16, 4, 2);
  std::vector<SubcubeMetadata> metadata(4, SubcubeMetadata{"v", 0, 0, 0});
  model->trainOnPatches(array, metadata, 0.01f, 2, {}, std::nullopt, nullptr);

  std::string bytes = bytesOf(*model);
  std::istringstream in(bytes, std::ios::binary);
  auto loaded = SeismicEmbedding::loadStream(in);
  EXPECT_EQ(loaded->subcubeShape(), model->subcubeShape());
  EXPECT_EQ(loaded->patchShape(), model->patchShape());
  EXPECT_EQ(loaded->maxPool(), model->maxPool());
  EXPECT_EQ(loaded->labelCubeSize(), 32u);
  EXPECT_EQ(loaded->finetuningState(), 0u);
  EXPECT_EQ(loaded->model()->trainSteps(), 2u);
  EXPECT_EQ(loaded->embeddingComputation()->op()->name(), "emb");
  EXPECT_EQ(valuesOf(loaded->embeddingsForPatches(array, false)),
            valuesOf(model->embeddingsForPatches(array, false)));
  // Saving the loaded model must give the same bytes, which also covers fields that have no getter
  // checked above.
  EXPECT_EQ(bytesOf(*loaded), bytes);
  // Training goes on from the loaded model, with a fresh optimizer.
  loaded->trainOnPatches(array, metadata, 0.01f, 2, {}, std::nullopt, nullptr);
  // The step count is part of the saved form: 2 steps before saving and 2 after loading make 4.
  EXPECT_EQ(loaded->model()->trainSteps(), 4u);

  // A fine-tuned model comes back fine-tuning.
  model->forwardFinetuning(array);
  std::istringstream tuned_in(bytesOf(*model), std::ios::binary);
  auto tuned = SeismicEmbedding::loadStream(tuned_in);
  EXPECT_EQ(tuned->finetuningState(), 1u);
  EXPECT_EQ(tuned->embeddingComputation(),
            tuned->model()->computationOrder().back());
  EXPECT_EQ(valuesOf(tuned->forwardFinetuning(array)),
            valuesOf(model->forwardFinetuning(array)));
  expectMessages<std::invalid_argument>({
      {[&] {
         tuned->trainOnPatches(array, metadata, 0.01f, 2, {}, std::nullopt,
                               nullptr);
       },
       "Can not use unsupervised pretraining on a model after using "
       "finetuning since the decoder has been invalidated."},
  });

  // Built on the loaded model rather than the original, so a model read from bytes must also be
  // able to lend out its embedding ops.
  auto classifier = std::make_shared<SeismicClassifier>(loaded, 10, false);
  std::istringstream classifier_in(bytesOf(*classifier), std::ios::binary);
  auto classifier_loaded = SeismicClassifier::loadStream(classifier_in);
  EXPECT_EQ(valuesOf(classifier_loaded->predictionsForPatches(array, false)),
            valuesOf(classifier->predictionsForPatches(array, false)));
  EXPECT_EQ(classifier_loaded->labelDim(), 10u);
}

TEST(SeismicSavedFormTest, DamagedOrForeignBytesAreRefused) {
  auto model = smallEmbedding(16, 4, 2);
  std::string bytes = bytesOf(*model);
  auto loadEmbedding = [](const std::string& b) {
    std::istringstream in(b, std::ios::binary);
    return SeismicEmbedding::loadStream(in);
  };
  auto loadClassifier = [](const std::string& b) {
    std::istringstream in(b, std::ios::binary);
    return SeismicClassifier::loadStream(in);
  };
  std::string state_2 = bytes;
  // The state is the last 4-byte field and little-endian, so its lowest byte is the fourth from
  // the end.
  state_2[state_2.size() - 4] = 2;
  std::string zero_patch = bytes;
  // The patch shape's first extent, before the pool and the last two fields.
  size_t patch_at = bytes.size() - 12 - 24 - 1 - 24;
  std::memset(&zero_patch[patch_at], 0, 8);
  std::string odd_pointer = bytes;
  // Byte 7 is the highest byte of the pointer id. Without its high bit the id refers back to an
  // object that was already read, and a stream that starts here has none.
  odd_pointer[7] = 0;
  // An embedding's bytes begin like a classifier's, so reading them as one gets through the fields
  // and leaves 12 bytes over. The check for leftover bytes is what refuses them.
  expectMessages<std::invalid_argument>({
      {[&] { loadClassifier(bytes); },
       "Expected a seismic classifier, found extra bytes after it."},
      {[&] { loadEmbedding(state_2); },
       "Expected a fine-tuning state of 0 or 1, found 2."},
      {[&] { loadEmbedding(zero_patch); },
       "Expected all dimensions of shape to be nonzero."},
      {[&] { loadEmbedding(odd_pointer); },
       "A saved seismic model's engine model is not a new object."},
  });
  // Cuts before the first byte, inside the head, in the middle and one byte short of the end. The
  // exception type is left open because it may depend on where the reading stops.
  for (size_t cut : {size_t{0}, size_t{5}, bytes.size() / 2, bytes.size() - 1}) {
    EXPECT_ANY_THROW(loadEmbedding(bytes.substr(0, cut))) << cut;
  }
  SeismicClassifier classifier(model, 10, false);
  // The reverse mix-up: a classifier's bytes end before the label cell size, so the embedding
  // loader runs out of input.
  EXPECT_ANY_THROW(loadEmbedding(bytesOf(classifier)));
}

// Through a pointer to the base, each class under its registered name.
TEST(SeismicSavedFormTest, PolymorphicFormsCarryTheRegisteredNames) {
  auto embedding = smallEmbedding();
  std::vector<std::shared_ptr<SeismicBase>> models = {
      embedding, std::make_shared<SeismicClassifier>(embedding, 10, false)};
  const std::vector<std::string> names = {
      "velmora::tovel::seismic::SeismicEmbedding",
      "velmora::tovel::seismic::SeismicClassifier"};
  for (size_t i = 0; i < models.size(); i++) {
    std::ostringstream out(std::ios::binary);
    {
      // The archive gets its own scope so that it is destroyed, and has finished writing, before
      // the bytes are taken from the stream.
      ar::BinaryOutputArchive archive(out);
      archive(models[i]);
    }
    std::string bytes = out.str();
    EXPECT_NE(bytes.find(names[i]), std::string::npos);
    std::istringstream in(bytes, std::ios::binary);
    std::shared_ptr<SeismicBase> loaded;
    {
      ar::BinaryInputArchive archive(in);
      archive(loaded);
    }
    ASSERT_TRUE(loaded);
    // Both sides must agree: the first model comes back as an embedding, the second does not,
    // although both were loaded through a pointer to the base.
    EXPECT_EQ(i == 0, std::dynamic_pointer_cast<SeismicEmbedding>(loaded) !=
                          nullptr);
    EXPECT_EQ(loaded->embeddingComputation()->name(),
              models[i]->embeddingComputation()->name());
    EXPECT_EQ(loaded->maxPool(), models[i]->maxPool());
  }
}

TEST_F(SeismicFilesTest, FilesHoldTheStreamForm) {
  auto model = smallEmbedding();
  model->save(path("emb"));
  EXPECT_EQ(readFile(path("emb")), bytesOf(*model));
  // The loaded model is compared through its bytes, so any saved field that was lost or altered
  // shows up.
  EXPECT_EQ(bytesOf(*SeismicEmbedding::load(path("emb"))), bytesOf(*model));
  SeismicClassifier classifier(model, 10, false);
  classifier.save(path("cls"));
  EXPECT_EQ(bytesOf(*SeismicClassifier::load(path("cls"))), bytesOf(classifier));

  // Saving does not create missing directories. Both directions fail and name the full path, with
  // "output" or "input" telling them apart.
  std::string missing = path("no/such/dir/emb");
  expectMessages<std::runtime_error>({
      {[&] { model->save(missing); },
       "Unable to open output file '" + missing + "'"},
      {[&] { SeismicEmbedding::load(missing); },
       "Unable to open input file '" + missing + "'"},
  });
}

// Saves the model under its own name at the batches it is told, to compare
// with the checkpoints.
class SaveAt final : public callbacks::Callback {
 public:
  SaveAt(std::shared_ptr<SeismicBase> model, std::string prefix)
      : _seismic(std::move(model)), _prefix(std::move(prefix)) {}
  void onBatchEnd() final {
    _seismic->save(_prefix + std::to_string(_model->trainSteps()));
  }

 private:
  std::shared_ptr<SeismicBase> _seismic;
  std::string _prefix;
};

class SeismicCheckpointTest : public SeismicFilesTest {
 protected:
  // n batches of one subcube.
  void train(const std::shared_ptr<SeismicEmbedding>& model, size_t n,
             const Callbacks& callbacks) {
    // The batch size is 1, so n subcubes give exactly n training steps and the tests can count
    // steps by counting subcubes.
    _values = testing::randomValues(n * 4096, 31);
    std::vector<SubcubeMetadata> metadata(n, SubcubeMetadata{"v", 0, 0, 0});
    model->trainOnPatches(arrayOf(_values, n, 64, 64), metadata, 0.01f, 1,
                          callbacks, std::nullopt, nullptr);
  }
  std::vector<std::string> files(const std::filesystem::path& dir) const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      names.push_back(entry.path().filename().string());
    }
    // Directory iteration has no defined order. Sorting is by text, so "step_11" comes before
    // "step_2" in the expected lists.
    std::sort(names.begin(), names.end());
    return names;
  }

  std::vector<float> _values;
};

TEST_F(SeismicCheckpointTest, SavesAtStepsOneBeforeEachInterval) {
  struct Case {
    size_t interval;
    std::vector<size_t> batches;
    std::vector<std::string> files;
  };
  // A save happens when step + 1 is a multiple of the interval. With interval 3, the steps 2, 5, 8
  // and 11 are saved. The runs of 7 and 5 batches share one model and checkpoint, so the count
  // goes on to 12 instead of starting again. Interval 1 saves at each step, and interval 0 saves
  // nothing.
  for (const Case& c : std::vector<Case>{
           {1, {3}, {"step_1", "step_2", "step_3"}},
           {3, {7, 5}, {"step_11", "step_2", "step_5", "step_8"}},
           {0, {4}, {}},
       }) {
    SCOPED_TRACE(c.interval);
    std::filesystem::path dir = _dir / ("i" + std::to_string(c.interval));
    std::filesystem::create_directories(dir);
    auto model = smallEmbedding();
    auto checkpoint = std::make_shared<Checkpoint>(model, dir.string(),
                                                   c.interval);
    for (size_t batches : c.batches) {
      train(model, batches, {checkpoint});
    }
    EXPECT_EQ(files(dir), c.files);
  }
}

TEST_F(SeismicCheckpointTest, PathsAndFailures) {
  auto model = smallEmbedding();
  std::filesystem::create_directories(_dir / "ckpts");
  std::string base = _dir.string();
  // With and without a trailing slash the path must come out with a single separator. Interval 100
  // keeps these runs from saving, and the step in the path follows the model: 1 in the first
  // round, 2 in the second.
  for (const std::string& dir : {base + "/ckpts/", base + "/ckpts"}) {
    auto checkpoint = std::make_shared<Checkpoint>(model, dir, 100);
    train(model, 1, {checkpoint});
    EXPECT_EQ(checkpoint->checkpointPath(),
              base + "/ckpts/step_" + std::to_string(model->model()->trainSteps()));
  }
  // An empty directory is the working directory.
  auto here = std::filesystem::current_path();
  // The working directory belongs to the whole process, so it is put back right after training and
  // before the checks. The two rounds above took steps 1 and 2, which makes this save step_3.
  std::filesystem::current_path(_dir);
  auto bare = std::make_shared<Checkpoint>(model, "", 1);
  train(model, 1, {bare});
  std::filesystem::current_path(here);
  EXPECT_EQ(bare->checkpointPath(), "step_3");
  EXPECT_TRUE(std::filesystem::exists(_dir / "step_3"));

  // A missing directory stops training at the first save.
  auto fresh = smallEmbedding();
  std::string missing = base + "/missing";
  // Interval 2 makes step 1 the first save. Its error leaves trainOnPatches, so the other four
  // batches are not trained and the step count stays at 1.
  auto failing = std::make_shared<Checkpoint>(fresh, missing, 2);
  try {
    train(fresh, 5, {failing});
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(e.what(), "Unable to open output file '" + missing + "/step_1'");
  }
  EXPECT_EQ(fresh->model()->trainSteps(), 1u);

  // Bound to one engine model for good.
  expectMessages<std::runtime_error>({
      {[&] { train(smallEmbedding(), 1, {bare}); },
       "Cannot bind callback to new model."},
  });
  // Called outside training, the checkpoint has no engine model to take a step from and reports a
  // logic error.
  Checkpoint unbound(model, base, 1);
  EXPECT_THROW(unbound.onBatchEnd(), std::logic_error);
}

TEST_F(SeismicCheckpointTest, CheckpointsEqualSavesAtTheSameStep) {
  auto model = smallEmbedding();
  auto classifier = std::make_shared<SeismicClassifier>(model, 10, false);
  auto checkpoint = std::make_shared<Checkpoint>(classifier, _dir.string(), 2);
  // Both callbacks run in the same training, so at steps 1 and 3 they save the same model state
  // and the files must match byte for byte.
  auto save = std::make_shared<SaveAt>(classifier, path("saved_"));
  _values = testing::randomValues(4 * 4096, 41);
  std::vector<std::vector<uint32_t>> labels = {{1}, {2}, {3}, {4}};
  classifier->trainOnPatches(arrayOf(_values, 4, 64, 64), labels, 0.01f, 1,
                             {checkpoint, save}, std::nullopt, nullptr);
  for (const std::string& step : {"1", "3"}) {
    EXPECT_EQ(readFile(path("step_" + step)), readFile(path("saved_" + step)));
    // Loading also proves that the file exists, since the comparison above would accept two files
    // that are both missing.
    EXPECT_NO_THROW(SeismicClassifier::load(path("step_" + step)));
  }
  // With interval 2, step 2 is not a checkpoint, although the other callback saved its own file
  // there.
  EXPECT_FALSE(std::filesystem::exists(path("step_2")));
}

}  // namespace
}  // namespace velmora::tovel::seismic
