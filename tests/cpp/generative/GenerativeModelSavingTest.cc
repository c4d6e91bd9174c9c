/*
 * Checks the saved form of generative models at the byte level, by round trips and by loading
 * damaged copies. Each test builds a small model with toolModel and saves it to a stream or into
 * the temporary directory. The bytes hold the backend record, the exempt set, the gated set and a
 * four-byte threshold; a set is an eight-byte count followed by four-byte ids. Offsets near the
 * end are counted back from the size, because the network's records in between depend on the
 * model's shape.
 */
#include "generative/ToolModels.h"
#include "support/ErrorText.h"
#include "support/TempFiles.h"

#include <velmora/generative/ContextualModel.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace velmora::tovel {
namespace {

using Ids = std::vector<uint32_t>;

class GenerativeModelSavingTest : public testing::TempFiles {
 protected:
  static std::string bytesOf(const GenerativeModel& model) {
    std::ostringstream out;
    model.saveStream(out);
    return out.str();
  }
  std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  template <class T>
  static T at(const std::string& bytes, size_t offset) {
    T value;
    // Copied rather than read through a cast pointer, since offsets such as 43 are not aligned for
    // T. The caller must keep offset + sizeof(T) within bytes.
    std::memcpy(&value, bytes.data() + offset, sizeof(T));
    return value;
  }
  static std::string loadError(const std::string& bytes) {
    return testing::errorOf([&] {
      std::istringstream in(bytes);
      GenerativeModel::loadStream(in);
    });
  }
};

TEST_F(GenerativeModelSavingTest, WritesTheBackendRecordThenSetsAndThreshold) {
  testing::ToolModelOptions options;
  options.threshold = 0.25f;
  auto model = testing::toolModel(options);
  auto path = (_dir / "model").string();
  model->save(path);
  std::string bytes = readFile(path);
  EXPECT_EQ(bytes, bytesOf(*model));

  const std::string name = "velmora::tovel::ContextualModel";
  // The high bit marks an entry written for the first time and the low bits number it. Names and
  // objects are numbered apart, so the backend object at 43 is 1 again.
  EXPECT_EQ(at<uint32_t>(bytes, 0), 0x80000001u);
  // 7 + 2 + 5 + 2 + 15 characters, so the name fills bytes 12 to 42.
  EXPECT_EQ(at<uint64_t>(bytes, 4), 31u);
  EXPECT_EQ(bytes.substr(12, 31), name);
  EXPECT_EQ(at<uint32_t>(bytes, 43), 0x80000001u);  // the backend object
  EXPECT_EQ(at<uint32_t>(bytes, 47), 0x80000002u);  // its network
  // The featurizer record, then two empty sets and the threshold.
  const size_t tail = bytes.size() - 20;
  // The featurizer takes the 26 bytes before the tail: this word, its object id, then 18 bytes of
  // fields.
  EXPECT_EQ(at<uint32_t>(bytes, tail - 26), 0x40000000u);
  // A new object; the network's own records took the ids before it.
  EXPECT_GT(at<uint32_t>(bytes, tail - 22), 0x80000002u);
  EXPECT_EQ(at<uint32_t>(bytes, tail - 18), 8u);  // long window
  EXPECT_EQ(at<uint64_t>(bytes, tail), 0u);
  EXPECT_EQ(at<uint64_t>(bytes, tail + 8), 0u);
  EXPECT_EQ(at<float>(bytes, tail + 16), 0.25f);
}

TEST_F(GenerativeModelSavingTest, SaveLoadSaveKeepsEveryField) {
  testing::ToolModelOptions options;
  options.exempt = {1, 2, 3};
  options.gated = {4, 5};
  options.threshold = 0.5f;
  auto model = testing::toolModel(options);
  auto path = (_dir / "model").string();
  model->save(path);
  auto loaded = GenerativeModel::load(path);
  EXPECT_NE(dynamic_cast<ContextualModel*>(loaded->backend().get()), nullptr);
  EXPECT_EQ(loaded->exemptRepeatTokens(), options.exempt);
  EXPECT_EQ(loaded->gatedRepeatTokens(), options.gated);
  EXPECT_EQ(loaded->repeatThreshold(), 0.5f);
  EXPECT_EQ(loaded->generate({1, 2}, {}, 5, 3, std::nullopt),
            model->generate({1, 2}, {}, 5, 3, std::nullopt));
  // Separate networks, so the equal output above comes from the saved weights and not from a
  // shared model.
  EXPECT_NE(loaded->model(), model->model());

  auto again = (_dir / "again").string();
  loaded->save(again);
  auto reloaded = GenerativeModel::load(again);
  EXPECT_EQ(reloaded->exemptRepeatTokens(), options.exempt);
  EXPECT_EQ(reloaded->gatedRepeatTokens(), options.gated);
  // Sizes are compared, not bytes: an unordered_set has no fixed iteration order, so this holds
  // whichever order the ids are written in.
  EXPECT_EQ(readFile(again).size(), readFile(path).size());
}

TEST_F(GenerativeModelSavingTest, RefusesDamagedInput) {
  testing::ToolModelOptions options;
  options.exempt = {1, 2};
  options.gated = {3, 4, 5};
  const std::string bytes = bytesOf(*testing::toolModel(options));
  // Tail: set of 2, set of 3, threshold.
  const size_t second_set = bytes.size() - 4 - (8 + 12);
  // Steps back over the threshold, the gated set (8 + 12) and the exempt set (8 + 8), then 22
  // bytes to the featurizer's object id.
  const size_t featurizer_id = bytes.size() - 4 - (8 + 12) - (8 + 8) - 22;

  std::string unregistered = bytes;
  // Changes one letter and keeps the length at 31, so the whole name is still read and only its
  // lookup fails.
  unregistered[12 + 20] = 'X';
  std::string back_reference = bytes;
  // Without the high bit, 1 refers back to the object already numbered 1, the backend itself,
  // instead of starting a featurizer.
  uint32_t backend_id = 1;
  std::memcpy(&back_reference[featurizer_id], &backend_id, 4);
  std::string empty_model = bytes.substr(0, 47) + std::string(4, '\0');

  std::string no_backend(4 + 8 + 8 + 4, '\0');

  struct Case {
    std::string name, bytes, message_start;
  };
  // The first cut leaves the second set's count and two bytes of its first id (8 + 2), so the read
  // fails inside an id.
  std::vector<Case> cases = {
      {"cut inside the second set", bytes.substr(0, second_set + 10),
       "Failed to read "},
      {"unregistered name", unregistered,
       "Trying to load an unregistered polymorphic type"},
      {"back-referenced featurizer", back_reference,
       "Saved generative backend is incomplete."},
      {"empty network", empty_model, "Saved generative backend is incomplete."},
      {"no backend", no_backend, "Saved generative model holds no backend."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // rfind from position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(loadError(c.bytes).rfind(c.message_start, 0), 0u)
        << loadError(c.bytes);
  }
  EXPECT_EQ(loadError(bytes), "<no exception>");

  EXPECT_EQ(testing::errorOf([&] {
              GenerativeModel::load((_dir / "missing").string());
            }).rfind("Unable to open input file '", 0),
            0u);
}

TEST_F(GenerativeModelSavingTest, FailedSaveKeepsTheOldFile) {
  auto model = testing::toolModel({});
  auto path = (_dir / "model").string();
  model->save(path);
  const std::string before = readFile(path);
  EXPECT_EQ(testing::errorOf([&] {
              model->save((_dir / "no_dir" / "model").string());
            }).rfind("Unable to open output file '", 0),
            0u);
  EXPECT_EQ(readFile(path), before);
}

}  // namespace
}  // namespace velmora::tovel
