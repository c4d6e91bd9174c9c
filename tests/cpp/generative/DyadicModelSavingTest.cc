/*
 * Checks the byte layout of a saved DyadicModel and the refusals met when loading fields that do
 * not fit each other. handWritten writes the same records as saveStream but takes the fields as
 * arguments, so a test can spoil one and leave the others intact. The layout test shows its output
 * equal to that of a real save, and the refusal tests depend on that equality. loadError turns a
 * spoiled save into the message of the exception it causes.
 */
#include "generative/ToolModels.h"
#include "support/ErrorText.h"

#include <velmora/archive/BinaryArchives.h>
#include <velmora/generative/DyadicModel.h>
#include <velmora/generative/SavedPointers.h>

#include <cereal/types/string.hpp>
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace velmora::tovel {
namespace {

using Ids = std::vector<uint32_t>;

testing::ToolModelOptions dyadicOptions(bool prompt) {
  testing::ToolModelOptions options;
  options.kind = "dyadic";
  options.vocab = 12;
  options.prompt = prompt;
  return options;
}

std::string bytesOf(const GenerativeModel& model) {
  std::ostringstream out;
  model.saveStream(out);
  return out.str();
}

std::string loadError(const std::string& bytes) {
  return testing::errorOf([&] {
    std::istringstream in(bytes);
    GenerativeModel::loadStream(in);
  });
}

// The bytes a model with these backend fields would have; null pointers
// write empty records.
std::string handWritten(const ModelPtr& network,
                        const std::shared_ptr<data::DyadicInterval>& intervals,
                        const data::OutputColumnsList& columns,
                        uint64_t vocab) {
  std::ostringstream out;
  ar::BinaryOutputArchive archive(out);
  // The name takes polymorphic id 1, as the archive's own records expect.
  const char* name = "velmora::tovel::DyadicModel";
  // The archive sets the top bit of the id on a name's first use, which tells the reader that the
  // name itself follows; id 1 is thus written as 0x80000001.
  archive(archive.registerPolymorphicType(name), std::string(name));
  // The backend object takes pointer id 1.
  auto backend_slot = std::make_shared<int>(0);
  uint32_t backend_id = archive.registerSharedPointer(backend_slot);
  archive(backend_id);
  if (network) {
    saved_pointers::saveModel(archive, network);
  } else {
    archive(uint32_t{0});
  }
  if (intervals) {
    saved_pointers::saveExact(archive, intervals);
  } else {
    archive(uint32_t{0});
  }
  data::saveOutputColumns(archive, columns);
  // The types matter because the archive writes raw values at their own width: three 8-byte
  // numbers and a 4-byte float make the 28-byte tail that the layout test counts back from.
  archive(vocab, uint64_t{0}, uint64_t{0}, 0.0f);
  return out.str();
}

TEST(DyadicModelSavingTest, WritesItsFieldsInOrder) {
  auto model = testing::toolModel(dyadicOptions(false));
  const std::string bytes = bytesOf(*model);
  uint32_t name_id;
  uint64_t name_length;
  // A 4-byte id and an 8-byte length put the text at offset 12; memcpy reads them without needing
  // aligned addresses.
  std::memcpy(&name_id, bytes.data(), 4);
  std::memcpy(&name_length, bytes.data() + 4, 8);
  EXPECT_EQ(name_id, 0x80000001u);
  EXPECT_EQ(name_length, 27u);
  EXPECT_EQ(bytes.substr(12, 27), "velmora::tovel::DyadicModel");

  const auto& backend = dynamic_cast<const DyadicModel&>(*model->backend());
  auto intervals =
      std::make_shared<data::DyadicInterval>(backend.intervalTransform());
  const std::string by_hand =
      handWritten(model->model(), intervals, backend.inputColumns(), 12);
  EXPECT_TRUE(by_hand == bytes);

  // vocab_size, then two empty sets and the threshold.
  uint64_t vocab;
  std::memcpy(&vocab, bytes.data() + bytes.size() - 28, 8);
  EXPECT_EQ(vocab, 12u);
  // The columns list follows the transformation, whose last field is the
  // absent prompt column: a single byte 1.
  std::ostringstream columns_bytes;
  {
    ar::BinaryOutputArchive archive(columns_bytes);
    data::saveOutputColumns(archive, backend.inputColumns());
  }
  // The offset is worked out from the end, so the size of the network record does not matter:
  // total size, less the 28-byte tail, less the columns' own length.
  const size_t columns_at = bytes.size() - 28 - columns_bytes.str().size();
  EXPECT_EQ(bytes.substr(columns_at), columns_bytes.str() + bytes.substr(bytes.size() - 28));
  EXPECT_EQ(bytes[columns_at - 1], '\x01');
}

TEST(DyadicModelSavingTest, SaveLoadSaveKeepsEveryField) {
  auto options = dyadicOptions(true);
  // Both settings differ from the empty sets and 0.0f that handWritten uses, so a loader that
  // dropped them would be noticed.
  options.exempt = {1};
  options.threshold = 0.5f;
  auto model = testing::toolModel(options);
  std::istringstream in(bytesOf(*model));
  auto loaded = GenerativeModel::loadStream(in);
  const auto& a = dynamic_cast<const DyadicModel&>(*model->backend());
  const auto& b = dynamic_cast<const DyadicModel&>(*loaded->backend());
  EXPECT_EQ(b.vocabSize(), 12u);
  EXPECT_EQ(b.inputColumns(), a.inputColumns());
  EXPECT_EQ(b.intervalTransform().promptColumn(),
            std::optional<std::string>("prompt"));
  EXPECT_EQ(b.intervalTransform().inputColumn(), "target");
  EXPECT_EQ(b.intervalTransform().targetColumn(), "next_token");
  EXPECT_EQ(loaded->exemptRepeatTokens(), options.exempt);
  EXPECT_EQ(loaded->repeatThreshold(), 0.5f);
  // Equal bytes also cover what the getters above do not show, such as the network's weights.
  EXPECT_EQ(bytesOf(*loaded), bytesOf(*model));
  EXPECT_EQ(loaded->generate({1, 2, 3}, {4}, 5, 3, std::nullopt),
            model->generate({1, 2, 3}, {4}, 5, 3, std::nullopt));
}

TEST(DyadicModelSavingTest, RefusesFieldsThatWouldBreakGeneration) {
  auto model = testing::toolModel(dyadicOptions(false));
  const auto& backend = dynamic_cast<const DyadicModel&>(*model->backend());
  auto intervals =
      std::make_shared<data::DyadicInterval>(backend.intervalTransform());
  const auto& columns = backend.inputColumns();

  auto two_outputs = testing::twoOutputNetwork(12);

  struct Case {
    std::string name, bytes, message;
  };
  // Each case changes one argument of an otherwise loadable save. A vocab of 13 fails because it
  // has to equal the output dimension of 12, not merely cover it.
  std::vector<Case> cases = {
      {"no network", handWritten(nullptr, intervals, columns, 12),
       "Saved generative backend is incomplete."},
      {"no transformation", handWritten(model->model(), nullptr, columns, 12),
       "Saved generative backend is incomplete."},
      {"two outputs", handWritten(two_outputs, intervals, columns, 12),
       "Expected model to have a single output."},
      {"vocab_size unlike the output",
       handWritten(model->model(), intervals, columns, 13),
       "Saved vocab_size 13 does not match the model's output dimension 12."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(loadError(c.bytes), c.message);
  }
  // The control: the same writer with nothing spoiled loads, so the refusals above come from the
  // changed field and not from the hand-made bytes.
  EXPECT_EQ(loadError(handWritten(model->model(), intervals, columns, 12)),
            "<no exception>");
}

TEST(DyadicModelSavingTest, RefusesInputColumnsTheTransformationDoesNotMake) {
  auto model = testing::toolModel(dyadicOptions(/* prompt= */ true));
  const auto& backend = dynamic_cast<const DyadicModel&>(*model->backend());
  auto intervals =
      std::make_shared<data::DyadicInterval>(backend.intervalTransform());
  // Changes the prompt name on the transformation's side, so the mismatch can be tried from both
  // directions. The prefix and the 3 intervals still yield interval_from_end_1, 2 and 4, which
  // leaves the prompt as the one column without a match.
  auto intervalsWithPrompt = [](const std::string& prompt) {
    return std::make_shared<data::DyadicInterval>(
        "target", std::nullopt, prompt, "interval_", "next_token", 3, false);
  };
  // Windows of 1, 2 and 4 ids, then the prompt.
  const data::OutputColumnsList columns = backend.inputColumns();
  // An assertion rather than an expectation, because the cases index up to 3 and a shorter list
  // would be accessed out of bounds.
  ASSERT_EQ(columns.size(), 4u);
  auto replaced = [&](size_t i, data::OutputColumns column) {
    auto copy = columns;
    copy[i] = std::move(column);
    return copy;
  };
  auto fewer = columns;
  fewer.pop_back();

  // Every input narrower than the 12 ids the columns hold.
  testing::ToolModelOptions narrow_options;
  narrow_options.vocab = 12;
  tovel::ComputationList inputs, embeddings;
  for (int i = 0; i < 4; i++) {
    inputs.push_back(Input::make(8));
    embeddings.push_back(
        Embedding::make(8, 8, "linear", true)->apply(inputs.back()));
  }
  // The head keeps vocab 12, so the save gets past the output check and reaches the width check,
  // where ids 8 to 11 have no place in an input of 8.
  auto narrow = testing::toolHead(narrow_options, inputs, embeddings);

  struct Case {
    std::string name, bytes, message;
  };
  const std::string not_made =
      "' is not a column the interval transformation makes.";
  // Columns are matched to network inputs by position. All four narrow inputs are too small, yet
  // the message names input 0, the first to fail. The transformation does make next_token, but as
  // the training target, so it may not feed an input. Dropping the prompt leaves three names for
  // four inputs.
  std::vector<Case> cases = {
      {"a renamed prompt input",
       handWritten(model->model(), intervals,
                   replaced(3, data::OutputColumns("pbompt")), 12),
       "Saved input column 'pbompt" + not_made},
      {"a renamed prompt column",
       handWritten(model->model(), intervalsWithPrompt("pbompt"), columns,
                   12),
       "Saved input column 'prompt" + not_made},
      {"a renamed window",
       handWritten(model->model(), intervals,
                   replaced(0, data::OutputColumns("interval_from_enx_1")),
                   12),
       "Saved input column 'interval_from_enx_1" + not_made},
      {"the training target as an input",
       handWritten(model->model(), intervals,
                   replaced(1, data::OutputColumns("next_token")), 12),
       "Saved input column 'next_token" + not_made},
      {"a values column",
       handWritten(model->model(), intervals,
                   replaced(2, data::OutputColumns("interval_from_end_4",
                                                   "weights")),
                   12),
       "Saved input column 'interval_from_end_4' names values column "
       "'weights', but the interval transformation makes none."},
      {"one column too few",
       handWritten(model->model(), intervals, fewer, 12),
       "Saved input columns name 3 tensors for a network of 4 inputs."},
      {"inputs narrower than the vocabulary",
       handWritten(narrow, intervals, columns, 12),
       "Saved input column 'interval_from_end_1' holds ids below 12, but "
       "network input 0 has dimension 8."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(loadError(c.bytes), c.message);
  }
}

}  // namespace
}  // namespace velmora::tovel
