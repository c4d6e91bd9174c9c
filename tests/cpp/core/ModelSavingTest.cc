/*
 * Tests saving and loading of whole models: equal predictions and resumed training, the header and
 * metadata formats, refused or damaged input, and what a failed save leaves on disk. Most tests
 * train a small net on batches computed from a seed, save it by path or stream, and compare the
 * loaded model exactly. The failure tests compare snapshots of a folder taken before and after a
 * save. Failures come from links, directories, a file-size limit, or the rename function defined
 * here, which asks the shared before_rename hook first. A test that sets the hook must clear it
 * again.
 */
#include "core/ops/FcTestUtils.h"
#include "support/FileSizeLimit.h"

#include <velmora/Version.h>
#include <velmora/core/Adam.h>
#include <velmora/core/ComparativeLoss.h>
#include <velmora/core/Input.h>
#include <velmora/core/SGD.h>
#include <velmora/core/ops/Embedding.h>
#include <velmora/core/ops/LayerNorm.h>
#include <velmora/core/ops/RobeZ.h>
#include <velmora/utils/FileHelpers.h>

#include <gtest/gtest.h>
#include <fcntl.h>
#include <omp.h>
#include <stdio.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace {

// Asked, with its target, before every rename this program makes; true
// refuses that rename as a folder the process may not write would. Set by a
// test for the length of a save.
std::function<bool(const std::string& target)> before_rename;

}  // namespace

// Every rename in this program (the library's saves among them) comes here
// rather than to the C library's: a refused move can then be made
// deterministically, which permission bits cannot when the tests run as
// root.
extern "C" int rename(const char* from, const char* to) noexcept {
  // An empty hook means that the rename goes ahead. The function is noexcept, so an exception
  // thrown by a hook would end the program.
  if (before_rename && before_rename(to)) {
    // Callers of rename read the cause from errno, so it is set before the failing return.
    errno = EACCES;
    return -1;
  }
  // With AT_FDCWD on both sides this acts as a plain rename. Calling rename here would come back
  // into this function without end.
  return ::renameat(AT_FDCWD, from, AT_FDCWD, to);
}

namespace velmora::tovel {
namespace {

using namespace fctest;

// The names are fixed, so a file left behind by an earlier run is found again at the same path.
// Tests that need a clean start remove it first.
std::string tempPath(const std::string& name) {
  return ::testing::TempDir() + "velmora_model_saving_" + name;
}

std::string readFile(const std::string& path) {
  // A file that cannot be opened reads as an empty string, not as an error.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Data {
  TensorPtr x;
  TensorPtr y;
};

// Builds the same batch each time for a given seed, which the comparisons between separate runs
// rely on. For seed 3, row 2, column 4 the input is sin(0.1 * (2931 + 20 + 4)) = sin(295.5), and
// the row's label is (3 + 14) % 100 = 17. With the default 32 rows the labels are all different,
// as 7 and 100 share no factor.
Data batchData(uint32_t seed, uint32_t batch = 32) {
  std::vector<float> x;
  std::vector<uint32_t> y;
  for (uint32_t i = 0; i < batch; i++) {
    for (uint32_t j = 0; j < 10; j++) {
      x.push_back(std::sin(0.1f * static_cast<float>(seed * 977 + i * 10 + j)));
    }
    y.push_back((seed + i * 7) % 100);
  }
  return {denseBatch(x, 10), oneHotLabels(y, 100)};
}

void train(const ModelPtr& model, uint32_t first, uint32_t steps) {
  // The step number is the batch's seed, so training 4 steps from 0 and then 4 from 4 sees the
  // same data as 8 steps from 0.
  for (uint32_t s = first; s < first + steps; s++) {
    auto data = batchData(s);
    model->trainOnBatch({data.x}, {data.y});
    model->updateParameters(0.01f);
  }
}

std::vector<float> predict(const ModelPtr& model, bool sparse) {
  // Seed 999 lies outside the steps passed to train in these tests, so the comparison uses inputs
  // the model was not trained on.
  return tensorValues(model->forward({batchData(999).x}, sparse)[0]);
}

TEST(ModelSaving, SaveThenLoadPredictsIdentically) {
  // Covers a fully dense output layer and one that uses a tenth of its neurons.
  for (float sparsity : {1.0f, 0.1f}) {
    SCOPED_TRACE(sparsity);
    setSeed(8);
    TwoLayerNet net(10, 16, 100, "tanh", sparsity);
    train(net.model, 0, 3);
    std::string path = tempPath("roundtrip");
    net.model->save(path, /* save_metadata= */ false);
    auto loaded = Model::load(path);

    EXPECT_EQ(predict(loaded, false), predict(net.model, false));
    EXPECT_EQ(predict(loaded, true), predict(net.model, true));
    EXPECT_EQ(loaded->modelUuid(), net.model->modelUuid());
    EXPECT_EQ(loaded->trainSteps(), 3u);
    // Three steps of 32 rows make 96 samples. Epochs stay at 0 because the batches are passed to
    // trainOnBatch directly.
    EXPECT_EQ(loaded->totalTrainingSamples(), 96u);
    EXPECT_EQ(loaded->epochs(), 0u);
    EXPECT_EQ(loaded->velmoraVersion(), kVersion);
    EXPECT_EQ(loaded->getOp(net.output->name())->dim(), 100u);
    EXPECT_EQ(loaded->summary(false), net.model->summary(false));
    std::remove(path.c_str());
  }
}

TEST(ModelSaving, SparseInferenceAgreesAfterLoading) {
  setSeed(9);
  TwoLayerNet net(10, 16, 100, "relu", 0.1f);
  train(net.model, 0, 2);
  std::stringstream bytes;
  net.model->saveStream(bytes);
  auto loaded = Model::loadStream(bytes);
  EXPECT_EQ(predict(loaded, true), predict(net.model, true));
}

// Trains for 8 steps, either straight through or with a checkpoint and reload after step 4. Both
// ways start from the same seed, so any difference at the end comes from state that the checkpoint
// failed to carry.
ModelPtr checkpointRun(bool interrupt, float sparsity) {
  setSeed(21);
  TwoLayerNet net(10, 16, 100, "relu", sparsity, nullptr, 1000, 1000);
  train(net.model, 0, 4);
  if (!interrupt) {
    train(net.model, 4, 4);
    return net.model;
  }
  std::string path = tempPath("checkpoint");
  net.model->checkpoint(path, false);
  auto loaded = Model::load(path);
  std::remove(path.c_str());
  // From here on only the loaded model is trained, so its parameters, optimizer state and step
  // count must all have come from the file.
  train(loaded, 4, 4);
  return loaded;
}

TEST(ModelSaving, CheckpointAndContinueEqualsUninterruptedTraining) {
  int before = omp_get_max_threads();
  // One thread fixes the order of the float updates. With several threads the exact comparison
  // below could fail without any fault in the checkpoint. The setting is global to the process, so
  // the old value is put back at the end.
  omp_set_num_threads(1);
  for (float sparsity : {1.0f, 0.1f}) {
    SCOPED_TRACE(sparsity);
    auto straight = checkpointRun(false, sparsity);
    auto resumed = checkpointRun(true, sparsity);
    EXPECT_EQ(resumed->getFlattenedParameters(),
              straight->getFlattenedParameters());
    EXPECT_EQ(resumed->trainSteps(), straight->trainSteps());
  }
  omp_set_num_threads(before);
}

TEST(ModelSaving, FileStartsWithClassVersionAndLibraryVersion) {
  TwoLayerNet net(10, 4, 100, "relu");
  std::stringstream bytes;
  net.model->saveStream(bytes);
  std::string data = bytes.str();
  std::string version = kVersion;
  // An assertion, because the copies below would read past the end of a shorter string.
  ASSERT_GT(data.size(), 12 + version.size());
  uint32_t class_version;
  uint64_t length;
  std::memcpy(&class_version, data.data(), 4);
  // The header is a 4-byte class version, an 8-byte length and the version text. The text
  // therefore starts at byte 12, and the archive follows it.
  std::memcpy(&length, data.data() + 4, 8);
  EXPECT_EQ(class_version, 6u);
  EXPECT_EQ(length, version.size());
  EXPECT_EQ(data.substr(12, length), version);
}

TEST(ModelSaving, MetadataFile) {
  TwoLayerNet net(10, 4, 100, "relu");
  train(net.model, 0, 2);
  std::string path = tempPath("meta");
  // A metadata file left by an earlier run would make the check after the first save fail.
  std::remove((path + ".metadata").c_str());
  net.model->save(path, /* save_metadata= */ false);
  EXPECT_FALSE(std::ifstream(path + ".metadata").good());
  net.model->save(path, /* save_metadata= */ true);
  std::ifstream meta(path + ".metadata");
  std::vector<std::string> lines;
  for (std::string line; std::getline(meta, line);) {
    lines.push_back(line);
  }
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], std::string("velmora_version=") + buildVersion());
  EXPECT_EQ(lines[1], "model_uuid=" + net.model->modelUuid());
  EXPECT_EQ(lines[2].rfind("date_saved=", 0), 0u);
  // The date has a fixed width of 24 characters. Its content changes with each run, so only the
  // key and the length are checked.
  EXPECT_EQ(lines[2].size(), std::string("date_saved=").size() + 24);
  EXPECT_EQ(lines[3], "train_steps_before_save=2");
  std::remove(path.c_str());
  std::remove((path + ".metadata").c_str());
}

// Writes a header by hand in the layout saveStream uses, naming library version 0.6.1 whatever the
// running one is. The text has 9 characters, so tail starts at byte 4 + 8 + 9 = 21. The integers
// are copied in the host's byte order, as the header test above reads them.
std::string withClassVersion(uint32_t class_version, const std::string& tail) {
  std::string bytes(4, '\0');
  std::memcpy(bytes.data(), &class_version, 4);
  std::string version = "0.6.1+abc";
  uint64_t length = version.size();
  bytes.append(reinterpret_cast<const char*>(&length), 8);
  return bytes + version + tail;
}

TEST(ModelSaving, OtherClassVersionsAreRefused) {
  TwoLayerNet net(10, 4, 100, "relu");
  std::stringstream current;
  net.model->saveStream(current);
  // Cuts off the real header, so that the refused streams carry a valid archive and differ from a
  // good file in their header alone.
  std::string archive_part =
      current.str().substr(12 + std::string(kVersion).size());
  // The running library's version is spelled out here, so this text has to change along with it.
  // The saved version is shown without its "+abc" suffix.
  const std::string message =
      "The model you are loading is not compatible with the current version "
      "of velmora (v0.7.39). Please downgrade to the version the model was "
      "saved with (v0.6.1)";
  // Class version 4 is below the current 6, and 7 is above it. The two get different messages,
  // because downgrading to the named version would not help with the newer layout.
  std::stringstream older(withClassVersion(4, archive_part));
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { Model::loadStream(older); }),
            message);
  // No older library wrote a layout newer than the running one's.
  std::stringstream newer(withClassVersion(7, archive_part));
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { Model::loadStream(newer); }),
            "Its class version field holds 7, which is newer than any velmora "
            "v0.6.1 (the version it names) could write.");
  std::stringstream truncated(
      current.str().substr(0, current.str().size() / 2));
  // Here the header is intact and the archive stops half-way. The error type is left open.
  EXPECT_ANY_THROW(Model::loadStream(truncated));
}

// A saved model file whose archive has `key` replaced by `node`.
std::string modelFileWith(const ModelPtr& model, const std::string& key,
                          const ar::ConstArchivePtr& node) {
  std::stringstream saved;
  model->saveStream(saved);
  // The header is reused unchanged, so the version check passes and loading gets as far as the
  // replaced node.
  std::string header = saved.str().substr(0, 12 + std::string(kVersion).size());
  auto tree = model->toArchive(/* with_optimizer= */ true);
  auto map = ar::Map::make();
  map->set(key, node);
  for (const auto& [k, value] : tree->map()) {
    // Without this test the saved value would be set for the same key after the replacement.
    if (k != key) {
      map->set(k, value);
    }
  }
  std::ostringstream bytes;
  ar::serialize(map, bytes);
  return header + bytes.str();
}

TEST(ModelSaving, NullNodesInASavedModelRaise) {
  TwoLayerNet net(10, 4, 100, "relu");
  auto null_op = ar::List::make();
  // A list that exists but holds a null entry, as opposed to the cases where the list itself is
  // null.
  null_op->append(nullptr);
  std::vector<std::pair<std::string, ar::ConstArchivePtr>> cases = {
      {"ops", nullptr},          {"inputs", nullptr},   {"labels", nullptr},
      {"computations", nullptr}, {"losses", nullptr},   {"outputs", nullptr},
      {"optimizer", nullptr},    {"metadata", nullptr}, {"ops", null_op},
      {"losses", null_op},
  };
  for (const auto& [key, node] : cases) {
    std::stringstream bytes(modelFileWith(net.model, key, node));
    EXPECT_THROW(Model::loadStream(bytes), std::runtime_error) << key;
  }
  // The control case: the model is rebuilt the same way with its own metadata put back. It loads,
  // so the errors above come from the null nodes and not from the rebuilding.
  std::stringstream intact(modelFileWith(
      net.model, "metadata", net.model->toArchive(false)->get("metadata")));
  EXPECT_NO_THROW(Model::loadStream(intact));
}

// A factory without an archive form makes every save fail part-way.
class UnsaveableFactory final : public OptimizerFactory {
 public:
  OptimizerPtr makeOptimizer(uint64_t rows, uint64_t cols) const final {
    // Hands out working SGD optimizers, so the model can be built normally and fails only once it
    // is archived.
    return SGDFactory().makeOptimizer(rows, cols);
  }
  ar::ConstArchivePtr toArchive() const final {
    throw std::runtime_error("no archive form");
  }
};

TEST(ModelSaving, FailedSaveKeepsTheOldFile) {
  TwoLayerNet good(10, 4, 100, "relu");
  std::string path = tempPath("keep");
  good.model->save(path, false);
  // The bytes are kept in memory, since the file itself is what the failing save could damage.
  std::string before = readFile(path);

  TwoLayerNet bad(10, 4, 100, "relu", 1.0f,
                  std::make_shared<UnsaveableFactory>());
  // Saving throws even though this is not a checkpoint, so the factory is archived in both modes.
  EXPECT_THROW(bad.model->save(path, false), std::runtime_error);
  EXPECT_EQ(readFile(path), before);
  std::remove(path.c_str());
}

// The names in a folder, with what each is: a file's bytes, a link's target,
// or a directory's mark.
std::map<std::string, std::string> folderState(
    const std::filesystem::path& dir) {
  // Being a map, the state is sorted by name. Two snapshots compare equal whatever order the
  // directory was listed in, and one test relies on the sorting to find the temporary file.
  std::map<std::string, std::string> state;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const auto& path = entry.path();
    // Links must be tested first, and with symlink_status, which does not follow them.
    // is_directory does follow them, and reading through a link to /dev/full would never reach an
    // end.
    if (std::filesystem::is_symlink(std::filesystem::symlink_status(path))) {
      state[path.filename().string()] =
          "link to " + std::filesystem::read_symlink(path).string();
    } else if (std::filesystem::is_directory(path)) {
      state[path.filename().string()] = "directory";
    } else {
      state[path.filename().string()] = readFile(path.string());
    }
  }
  return state;
}

// A save that fails on either file, the model or its metadata, leaves both
// old files as they were, and no temporary beside them.
TEST(ModelSaving, AFailedSaveKeepsTheOldModelAndMetadataTogether) {
  namespace fs = std::filesystem;
  const fs::path dir = tempPath("together");
  TwoLayerNet old_net(10, 64, 100, "relu");
  TwoLayerNet new_net(10, 64, 100, "relu");
  train(new_net.model, 0, 1);
  struct Case {
    const char* name;
    // Changes the folder after the old model was saved into it and before the new save is tried.
    std::function<void(const fs::path& model)> damage;
    const char* failure;  // "open" or "write"
    const char* file;
  };
  const std::vector<Case> cases = {
      {"metadata is a directory",
       [](const fs::path& model) {
         // The old file has to go first, because neither a directory nor a link can be created
         // over an existing name.
         fs::remove(model.string() + ".metadata");
         fs::create_directory(model.string() + ".metadata");
       },
       "open", "m.bin.metadata"},
      {"metadata links into a missing folder",
       [](const fs::path& model) {
         fs::remove(model.string() + ".metadata");
         // The relative target is looked up inside the test folder, where "missing" does not
         // exist, so opening the link for writing fails.
         fs::create_symlink("missing/meta", model.string() + ".metadata");
       },
       "open", "m.bin.metadata"},
      {"metadata links to a full device",
       [](const fs::path& model) {
         fs::remove(model.string() + ".metadata");
         // /dev/full can be opened, but each write to it fails for lack of space. That reaches the
         // write error instead of the open error.
         fs::create_symlink("/dev/full", model.string() + ".metadata");
       },
       "write", "m.bin.metadata"},
      {"model links into a missing folder",
       [](const fs::path& model) {
         fs::remove(model);
         // The same kinds of damage as for the metadata, now on the model path, so the message
         // must name the model file.
         fs::create_symlink("missing/model", model);
       },
       "open", "m.bin"},
      {"model links to a full device",
       [](const fs::path& model) {
         fs::remove(model);
         fs::create_symlink("/dev/full", model);
       },
       "write", "m.bin"},
      {"model is a directory",
       [](const fs::path& model) {
         fs::remove(model);
         fs::create_directory(model);
       },
       "open", "m.bin"},
  };
  for (const auto& c : cases) {
    for (bool checkpoint : {false, true}) {
      // Each run starts from an empty folder, as the damage of the previous one would make the old
      // net's save fail.
      fs::remove_all(dir);
      fs::create_directories(dir);
      const fs::path model = dir / "m.bin";
      old_net.model->save(model.string());
      c.damage(model);
      // Taken after the damage, so the expected state includes the link or directory that was put
      // in place.
      const auto before = folderState(dir);
      try {
        if (checkpoint) {
          new_net.model->checkpoint(model.string());
        } else {
          new_net.model->save(model.string());
        }
        // Reached only when the save did not throw, which is a failure for each case in the table.
        ADD_FAILURE() << c.name;
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(e.what(), std::string("Unable to ") + c.failure +
                                " output file '" + (dir / c.file).string() +
                                "'")
            << c.name;
      }
      // Compares names as well as contents, so a leftover temporary fails this check too. It also
      // shows that a link was not replaced by a regular file.
      EXPECT_EQ(folderState(dir), before) << c.name;
    }
  }

  // A model past the file-size limit fails as a write failure, its small
  // metadata not.
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path model = dir / "m.bin";
  old_net.model->save(model.string());
  const auto before = folderState(dir);
  std::string error;
  try {
    // The net has 10 * 64 + 64 + 64 * 100 + 100 = 7204 parameters, 28816 bytes as floats, well
    // past 4096. The limit is declared inside the try block so that it is gone before the folder
    // is read and the next save runs.
    velmora::testing::FileSizeLimit limit(4096);
    new_net.model->save(model.string());
  } catch (const std::runtime_error& e) {
    error = e.what();
  }
  // The string stays empty when nothing was thrown, so a save that wrongly succeeds fails here as
  // well.
  EXPECT_EQ(error, "Unable to write output file '" + model.string() + "'");
  EXPECT_EQ(folderState(dir), before);

  // Both files replaced when both can be written.
  new_net.model->save(model.string());
  EXPECT_EQ(Model::load(model.string())->modelUuid(),
            new_net.model->modelUuid());
  EXPECT_NE(readFile(model.string() + ".metadata")
                .find("model_uuid=" + new_net.model->modelUuid()),
            std::string::npos);
  // Only the model and its metadata are left, with no temporary from this save or the failed ones.
  EXPECT_EQ(folderState(dir).size(), 2u);
  fs::remove_all(dir);
}

// The metadata moves into place first and the model last. A save whose
// move is refused at either of the two leaves the old model, byte for byte,
// and no temporary; the new metadata stands beside it only when the model's
// own move was refused, and the next save replaces both. A process stopped
// between the moves leaves the old model, the new metadata and the new model
// as its temporary.
TEST(ModelSaving, ARefusedMoveLeavesTheOldModel) {
  namespace fs = std::filesystem;
  const fs::path dir = tempPath("moves");
  const fs::path model = dir / "m.bin";
  const std::string metadata = model.string() + ".metadata";
  TwoLayerNet old_net(10, 64, 100, "relu");
  TwoLayerNet new_net(10, 64, 100, "relu");
  train(new_net.model, 0, 1);
  // The checks below tell the two models apart by uuid and would prove nothing if the uuids were
  // equal.
  ASSERT_NE(old_net.model->modelUuid(), new_net.model->modelUuid());
  const auto save = [&](bool checkpoint) {
    if (checkpoint) {
      new_net.model->checkpoint(model.string());
    } else {
      new_net.model->save(model.string());
    }
  };
  const auto holdsUuid = [](const std::string& text, const ModelPtr& of) {
    // The trailing newline makes the match run to the end of the line.
    return text.find("model_uuid=" + of->modelUuid() + "\n") !=
           std::string::npos;
  };
  const auto expectBothNew = [&](const std::string& where) {
    EXPECT_EQ(Model::load(model.string())->modelUuid(),
              new_net.model->modelUuid())
        << where;
    EXPECT_TRUE(holdsUuid(readFile(metadata), new_net.model)) << where;
    EXPECT_EQ(folderState(dir).size(), 2u) << where;
  };

  for (bool checkpoint : {false, true}) {
    // One round for each of the two renames a save makes, chosen by the target path that the hook
    // will turn down.
    for (const std::string& refused : {metadata, model.string()}) {
      const std::string where = std::string(checkpoint ? "checkpoint" : "save") +
                                ", refused at " + refused;
      fs::remove_all(dir);
      fs::create_directories(dir);
      old_net.model->save(model.string());
      const auto before = folderState(dir);
      // Only the chosen target is refused, and the other move goes through. The lambda refers to
      // the loop's variable, so it must not outlive this round.
      before_rename = [&](const std::string& target) {
        return target == refused;
      };
      std::string error;
      try {
        save(checkpoint);
      } catch (const std::runtime_error& e) {
        error = e.what();
      }
      // Cleared before the save is tried again below, which would otherwise be refused as well.
      before_rename = nullptr;
      // A refused move is reported with the "open" message and names the final path, not the
      // temporary.
      EXPECT_EQ(error, "Unable to open output file '" + refused + "'")
          << where;
      auto after = folderState(dir);
      // Compared whole, so a failure does not print the model's bytes.
      EXPECT_TRUE(after.at("m.bin") == before.at("m.bin")) << where;
      EXPECT_EQ(after.size(), 2u) << where;
      // When the metadata's move is refused nothing has changed yet, so the old uuid is still
      // there. When the model's is refused the metadata has already moved, so the new uuid is
      // found beside the old model.
      EXPECT_TRUE(holdsUuid(after.at("m.bin.metadata"),
                            refused == metadata ? old_net.model
                                                : new_net.model))
          << where;
      // The same save now succeeds, so the failed one left nothing behind that blocks a later
      // save.
      save(checkpoint);
      expectBothNew(where + ", then saved again");
    }

    // Stopped between the two moves: the folder as the model's move begins.
    fs::remove_all(dir);
    fs::create_directories(dir);
    old_net.model->save(model.string());
    const std::string old_bytes = readFile(model.string());
    std::map<std::string, std::string> between;
    // This hook refuses nothing. It records the folder when the rename onto the model path is
    // about to run, which is what a process stopped at that point would leave.
    before_rename = [&](const std::string& target) {
      if (target == model.string()) {
        between = folderState(dir);
      }
      return false;
    };
    save(checkpoint);
    before_rename = nullptr;
    // The old model, the new metadata and the new model's temporary. An assertion, because the
    // lookups below need all three.
    ASSERT_EQ(between.size(), 3u);
    EXPECT_TRUE(between.at("m.bin") == old_bytes);
    EXPECT_TRUE(holdsUuid(between.at("m.bin.metadata"), new_net.model));
    // In sorted order "m.bin.tmp-" comes right after "m.bin.metadata", so the next entry is the
    // temporary and its random ending need not be known.
    const auto temporary = std::next(between.find("m.bin.metadata"));
    ASSERT_NE(temporary, between.end());
    EXPECT_EQ(temporary->first.rfind("m.bin.tmp-", 0), 0u);
    // Eight characters follow the prefix, 18 in all.
    EXPECT_EQ(temporary->first.size(), std::string("m.bin.tmp-").size() + 8);
    // The temporary was already complete before the move, since its bytes equal those of the final
    // model.
    EXPECT_TRUE(temporary->second == readFile(model.string()));
    expectBothNew(checkpoint ? "checkpoint" : "save");
  }
  fs::remove_all(dir);
}

TEST(ModelSaving, FlattenedParametersAndGradients) {
  setSeed(4);
  TwoLayerNet net(10, 4, 100, "relu", 0.1f);
  auto params = net.model->getFlattenedParameters();
  // Weights and biases of both layers: 40 + 4 + 400 + 100 = 544.
  EXPECT_EQ(params.size(), 10u * 4 + 4 + 4u * 100 + 100);
  for (float& p : params) {
    p *= 2.0f;
  }
  auto hash_before = net.output->getHashTable().first;
  net.model->setFlattenedParameters(params.data(), params.size());
  EXPECT_EQ(net.model->getFlattenedParameters(), params);
  // New weights must also rebuild the output layer's hash table. With the old one, sparse
  // inference would pick neurons by weights that are no longer there.
  EXPECT_NE(net.output->getHashTable().first, hash_before);

  auto grads = net.model->getFlattenedGradients();
  // One value too many, to be refused by the length check.
  std::vector<float> too_many(grads.size() + 1, 1.0f);
  EXPECT_EQ(messageOf<std::invalid_argument>([&] {
              net.model->setFlattenedGradients(too_many.data(),
                                               too_many.size());
            }),
            "Expected " + std::to_string(grads.size()) +
                " parameters in setValues, but received " +
                std::to_string(too_many.size()) + " parameters.");
  // The refused call must not have written part of the values before it threw.
  EXPECT_EQ(net.model->getFlattenedGradients(), grads);
}

TEST(ModelSaving, ArchiveWithoutOptimizerUsesAdamDefaults) {
  // The model is built with SGD, so an Adam factory after loading can only come from the default
  // and not from the saved model.
  TwoLayerNet net(10, 4, 100, "relu", 1.0f, std::make_shared<SGDFactory>());
  auto archive = net.model->toArchive(false);
  auto map = ar::Map::make();
  for (const auto& [key, value] : archive->map()) {
    if (key != "optimizer") {
      map->set(key, value);
    }
  }
  std::stringstream bytes;
  ar::serialize(map, bytes);
  // fromArchive takes the bare archive. The version header belongs to the stream and file forms,
  // so none is written here.
  auto loaded = Model::fromArchive(*ar::deserialize(bytes));
  auto adam =
      std::dynamic_pointer_cast<AdamFactory>(loaded->optimizerFactory());
  // An assertion, since the lines below dereference the pointer.
  ASSERT_NE(adam, nullptr);
  EXPECT_EQ(adam->beta1(), 0.9f);
  EXPECT_EQ(adam->beta2(), 0.999f);
  EXPECT_EQ(adam->eps(), 1e-7f);
}

// saveStream takes no mode of its own. It includes optimizer state if the last save by path was a
// checkpoint and leaves it out after a plain save, so the order of the calls in this test matters.
TEST(ModelSaving, PicklingFollowsTheLastSaveMode) {
  TwoLayerNet net(10, 4, 100, "relu");
  train(net.model, 0, 1);
  std::string path = tempPath("mode");
  net.model->checkpoint(path, false);
  std::stringstream with_state;
  net.model->saveStream(with_state);
  // The loaded model is archived with optimizer state requested, so the key's presence depends on
  // whether the stream carried that state.
  EXPECT_TRUE(Model::loadStream(with_state)
                  ->toArchive(true)
                  ->get("ops")
                  ->list()
                  .at(0)
                  ->contains("weight_optimizer"));
  // The plain save is made for its effect on the mode. The file it writes is not read.
  net.model->save(path, false);
  std::stringstream without_state;
  net.model->saveStream(without_state);
  EXPECT_FALSE(Model::loadStream(without_state)
                   ->toArchive(true)
                   ->get("ops")
                   ->list()
                   .at(0)
                   ->contains("weight_optimizer"));
  std::remove(path.c_str());
}

TEST(ModelSaving, FreezeAndUnfreezeReachEveryFullyConnectedOp) {
  TwoLayerNet net(10, 4, 100, "relu", 0.1f);
  // One call on the model has to reach the kernels of both layers, so each is checked.
  net.model->freezeHashTables(false);
  EXPECT_TRUE(net.hidden->kernel()->indexFrozen());
  EXPECT_TRUE(net.output->kernel()->indexFrozen());
  net.model->unfreezeHashTables();
  EXPECT_FALSE(net.output->kernel()->indexFrozen());
}

// Every op kind a model can hold loads back by its type tag.
TEST(ModelSaving, EmbeddingRobeZAndLayerNormModelsLoadBack) {
  setSeed(3);
  auto tokens = Input::make(50);
  // The tokens input feeds two branches. One goes through the embedding and layer norm to the
  // first output, the other through RobeZ to the second, so one model covers all of these op
  // kinds.
  auto emb = Embedding::make(16, 50, "relu", true)->apply(tokens);
  auto robez = RobeZ::make(4, 8, 10, "sum", std::nullopt, 4, 1)->apply(tokens);
  auto normed = LayerNorm::make()->apply(emb);
  auto output = FullyConnected::make(5, 16, 1.0f, "softmax")->apply(normed);
  // The input dim of 32 is 4 * 8 from the RobeZ arguments, as the 16 above is the embedding's dim.
  auto second = FullyConnected::make(5, 32, 1.0f, "softmax")->apply(robez);
  auto labels = Input::make(5);
  auto second_labels = Input::make(5);
  auto model =
      Model::make({tokens}, {output, second},
                  {CategoricalCrossEntropy::make(output, labels),
                   CategoricalCrossEntropy::make(second, second_labels)},
                  {}, AdamFactory::make());

  auto batch = [](uint32_t seed) {
    std::vector<TovelVector> rows;
    std::vector<TovelVector> ys;
    for (uint32_t i = 0; i < 8; i++) {
      // Two token ids per row, which may be the same: seed 0, row 0 gives {0, 0}. Seed 77, row 0
      // gives {27, 31} with label 77 % 5 = 2.
      rows.push_back(TovelVector::makeSparseVector(
          {(seed + i) % 50, (seed * 3 + i * 7) % 50}, {1, 1}));
      ys.push_back(TovelVector::singleElementSparseVector((seed + i) % 5, 1));
    }
    return std::make_pair(Tensor::fromBatch(TovelBatch(std::move(rows)), 50),
                          Tensor::fromBatch(TovelBatch(std::move(ys)), 5));
  };
  for (uint32_t s = 0; s < 3; s++) {
    auto [x, y] = batch(s);
    // The same label batch is passed twice, once for each loss, as each loss has its own label
    // input.
    model->trainOnBatch({x}, {y, y});
    model->updateParameters(0.01f);
  }

  std::string path = tempPath("embedding_ops");
  model->save(path, /* save_metadata= */ false);
  auto loaded = Model::load(path);
  auto x = batch(77).first;
  auto expected = model->forward({x}, false);
  std::vector<std::vector<float>> want = {tensorValues(expected[0]),
                                          tensorValues(expected[1])};
  auto got = loaded->forward({x}, false);
  EXPECT_EQ(tensorValues(got[0]), want[0]);
  EXPECT_EQ(tensorValues(got[1]), want[1]);
  EXPECT_EQ(loaded->summary(false), model->summary(false));
  std::remove(path.c_str());
}

TEST(ModelSaving, LossesSharingALabelTrainOnTheSameLabelBatchesAfterLoading) {
  int before = omp_get_max_threads();
  // Two models are trained side by side and compared exactly, so the float updates must run in a
  // fixed order.
  omp_set_num_threads(1);
  setSeed(12);
  auto x = Input::make(10);
  auto hidden = FullyConnected::make(16, 10, 1.0f, "relu")->apply(x);
  auto a = FullyConnected::make(100, 16, 1.0f, "softmax")->apply(hidden);
  auto b = FullyConnected::make(100, 16, 1.0f, "softmax")->apply(hidden);
  // A single label input shared by both losses. This is the case that a load could get wrong by
  // creating one label per loss.
  auto label = Input::make(100);
  auto model = Model::make({x}, {a, b},
                           {CategoricalCrossEntropy::make(a, label),
                            CategoricalCrossEntropy::make(b, label)},
                           {}, AdamFactory::make());
  auto step = [](const ModelPtr& m, uint32_t seed) {
    auto data = batchData(seed);
    // Two label batches are passed although there is one label input, as the model expects one for
    // each loss.
    m->trainOnBatch({data.x}, {data.y, data.y});
    m->updateParameters(0.01f);
  };
  step(model, 0);

  auto archive = model->toArchive(false);
  // The archive stores the shared label once.
  EXPECT_EQ(archive->get("labels")->list().size(), 1u);

  std::string path = tempPath("shared_label");
  // A checkpoint, because the steps below continue training and need the optimizer state to match
  // the original's.
  model->checkpoint(path, /* save_metadata= */ false);
  auto loaded = Model::load(path);
  std::remove(path.c_str());
  EXPECT_EQ(loaded->labels().size(), model->labels().size());
  // Both models take the same steps after loading. If a loaded loss were tied to the wrong label
  // batch, their parameters would be open to drifting apart here.
  for (uint32_t s = 1; s < 3; s++) {
    step(model, s);
    step(loaded, s);
  }
  EXPECT_EQ(loaded->getFlattenedParameters(), model->getFlattenedParameters());
  // Archiving the loaded model again still gives one label, so the sharing itself was restored and
  // not just the count of label batches.
  EXPECT_EQ(loaded->toArchive(false)->get("labels")->list().size(), 1u);
  omp_set_num_threads(before);
}

}  // namespace
}  // namespace velmora::tovel
