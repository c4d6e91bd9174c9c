/*
 * Checks that transformations give the same output after being saved and loaded, that pipelines
 * run and explain their steps in order, and that a State keeps its vocabularies and item
 * histories. Outputs are compared as text snapshots, and fresh states keep one run's vocabulary
 * from affecting the next. Some tests compare exact bytes, so a change in field order, type names
 * or integer widths fails here even if saving and loading still agree with each other. Truncated
 * input has to raise an error.
 */
#include "TransformationTestUtils.h"

#include <velmora/archive/BinaryArchives.h>
#include <velmora/data/transformations/Binning.h>
#include <velmora/data/transformations/FeatureHash.h>
#include <velmora/data/transformations/Pipeline.h>
#include <velmora/data/transformations/StringHash.h>
#include <velmora/data/transformations/StringIDLookup.h>
#include <velmora/data/transformations/Tabular.h>
#include <velmora/data/transformations/TextCompat.h>
#include <velmora/data/transformations/TextTokenizer.h>
#include <velmora/utils/FileHelpers.h>

#include <core/MessageCases.h>

#include <cereal/types/memory.hpp>
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace velmora::data {
namespace {

using testing::snapshot;
using testing::tokenRows;
using tovel::testing::expectMessages;

std::string cerealBytes(const std::vector<TransformationPtr>& pointers) {
  std::ostringstream out;
  // One archive serves the whole list, because cereal tracks shared pointers per archive. A
  // pointer that occurs twice is then written in full once and by its ids the second time.
  ar::BinaryOutputArchive archive(out);
  for (const auto& p : pointers) archive(p);
  return out.str();
}

TransformationPtr cerealRoundTrip(const TransformationPtr& t) {
  std::istringstream in(cerealBytes({t}));
  ar::BinaryInputArchive archive(in);
  TransformationPtr back;
  archive(back);
  return back;
}

// The rows carry edge cases: an empty text, an empty number cell, a cell with a delimiter, and the
// values -3 and 99, which lie outside the binning range of 0 to 10.
ColumnMap sample() {
  return ColumnMap({{"text", StringColumn::make({"the red fox", "", "a b a"})},
                    {"x", DecimalColumn::make({1.5f, -3.0f, 99.0f})},
                    {"cat", StringColumn::make({"a,b", "c", "a"})},
                    {"num", StringColumn::make({"1.5", "", "7"})}});
}

std::vector<TransformationPtr> everyClass() {
  auto blanks = std::make_shared<dataset::NaiveSplitTokenizer>(' ');
  auto bigrams = std::make_shared<dataset::NGramEncoder>(2);
  auto binning = std::make_shared<BinningTransformation>("x", "bin", 0, 10, 5);
  auto hash = std::make_shared<StringHash>("cat", "hash", 100, ',', 7);
  // Optional settings appear both given and left out, since the two are stored differently. The
  // pipelines at the end cover a plain, a nested and an empty one.
  std::vector<TransformationPtr> all{
      binning,
      hash,
      std::make_shared<StringHash>("cat", "hash"),
      std::make_shared<Tabular>(
          std::vector<NumericalColumn>{NumericalColumn("num", 0, 8, 4)},
          std::vector<CategoricalColumn>{CategoricalColumn("cat")}, "tab",
          true),
      std::make_shared<TextTokenizer>("text", "idx", "val", blanks, bigrams,
                                      true, 1000),
      std::make_shared<TextTokenizer>(
          "text", "idx", std::nullopt, blanks,
          std::make_shared<dataset::PairGramEncoder>(), false, 77),
      std::make_shared<TextCompat>("text", "idx", "val", blanks, bigrams, true,
                                   100000, 1000),
      std::make_shared<StringIDLookup>("cat", "ids", "vocab", 10, ','),
      std::make_shared<StringIDLookup>("text", "ids", "vocab", std::nullopt,
                                       std::nullopt),
  };
  all.push_back(Pipeline::make({binning, hash})
                    ->then(std::make_shared<FeatureHash>(
                        std::vector<std::string>{"bin", "hash"}, "fi", "fv",
                        50)));
  all.push_back(Pipeline::make({Pipeline::make({binning}), hash}));
  all.push_back(Pipeline::make({}));
  return all;
}

TEST(TransformationSavedFormsTest, EveryFormRebuildsTheSameTransformation) {
  omp_set_num_threads(1);  // new vocabulary ids follow row order
  for (const auto& t : everyClass()) {
    State state;
    const std::string expected = snapshot(t->apply(sample(), state));
    std::vector<TransformationPtr> rebuilt{
        Transformation::fromArchive(*t->toArchive()),
        Transformation::deserialize(t->serialize()), cerealRoundTrip(t)};
    for (const auto& copy : rebuilt) {
      // Lookups add new strings to the vocabulary in the state. Reusing the first state would hide
      // a copy that assigns ids differently.
      State fresh;
      EXPECT_EQ(snapshot(copy->apply(sample(), fresh)), expected) << expected;
      EXPECT_EQ(typeid(*copy), typeid(*t));
      EXPECT_EQ(copy->serialize(), t->serialize());
    }
  }
}

TEST(TransformationSavedFormsTest, OlderBinaryBytesOfBinningAndStringHash) {
  auto hash = std::make_shared<StringHash>("text", "hash", 100000, std::nullopt,
                                           7);
  const std::string name = "velmora::data::StringHash";
  // Four bytes hold cereal's type id, 1 with the top bit set, which announces that the type name
  // follows. The explicit length is needed because the literal contains zero bytes.
  std::string expected("\x01\x00\x00\x80", 4);
  // Copies the integer as it lies in memory, so the expected bytes assume a little-endian machine.
  auto length = [](uint64_t n) {
    return std::string(reinterpret_cast<const char*>(&n), 8);
  };
  expected += length(name.size()) + name;
  expected += std::string("\x01\x00\x00\x80", 4);
  expected += length(4) + "text" + length(4) + "hash";
  // A 0 flag means the range is present, followed by 100000 = 0x000186A0 with the low byte first.
  // The lone 1 flag stands for the absent delimiter, and the seed 7 takes four bytes.
  expected += std::string("\x00\xa0\x86\x01\x00", 5) + "\x01" +
              std::string("\x07\x00\x00\x00", 4);
  EXPECT_EQ(cerealBytes({hash}), expected);

  auto binning = std::make_shared<BinningTransformation>("in", "out", 0, 1, 2);
  auto delimited = std::make_shared<StringHash>("a", "b", std::nullopt, ';');
  std::string both = cerealBytes({binning, delimited, binning});
  EXPECT_EQ(both.substr(0, 4), std::string("\x01\x00\x00\x80", 4));
  // Adds up to 89 bytes: type id, name length, the 36 characters of the class name, pointer id,
  // the two column names with their lengths, and 16 bytes for the remaining settings. The next
  // record starts there with type id 2, again with the top bit set.
  const size_t binning_record = 4 + 8 + 36 + 4 + 8 + 2 + 8 + 3 + 16;
  EXPECT_EQ(both.substr(binning_record, 4), std::string("\x02\x00\x00\x80", 4));
  // Delimiter present: a 0 flag and its byte, then the seed; then the shared
  // binning again, by its ids alone.
  EXPECT_EQ(both.substr(both.size() - 15),
            std::string("\x01\x00;\x2a\x00\x00\x00", 7) +
                std::string("\x01\x00\x00\x00\x01\x00\x00\x00", 8));

  std::istringstream in(both);
  ar::BinaryInputArchive archive(in);
  TransformationPtr first, second, third;
  archive(first, second, third);
  EXPECT_EQ(first, third);

  // Byte 60 is where the length of the first column name ends (4 + 8 + 36 + 4 + 8), so the stream
  // stops before the name itself.
  std::string truncated = both.substr(0, 60);
  std::istringstream short_in(truncated);
  ar::BinaryInputArchive short_archive(short_in);
  EXPECT_THROW(short_archive(first), std::runtime_error);
}

// A step that leaves a mark: apply appends its tag to the first trail value, so the final string
// spells the order in which steps ran. It has no archive form, which also makes it the step that
// cannot be saved.
class Recorder final : public Transformation {
 public:
  explicit Recorder(std::string tag) : _tag(std::move(tag)) {}
  ColumnMap apply(ColumnMap columns, State&) const final {
    auto seen = columns.containsColumn("trail")
                    ? testing::strings(columns, "trail")[0]
                    : std::string();
    columns.setColumn("trail", StringColumn::make({seen + _tag}));
    return columns;
  }
  void buildExplanationMap(const ColumnMap& input, State&,
                           ExplanationMap& explanations) const final {
    // Uses the current number of explanations as the next free key, so steps do not overwrite one
    // another. What is stored is the trail before this step has run.
    explanations.store("seen", explanations.explanationsForColumn("seen").size(),
                       input.containsColumn("trail")
                           ? testing::strings(input, "trail")[0]
                           : "-");
  }
  void traceColumns(ColumnTrace& /*trace*/) const final {}
  ar::ConstArchivePtr toArchive() const final {
    throw std::invalid_argument("no archive");
  }

 private:
  std::string _tag;
};

TEST(PipelineTest, StepsRunInOrderAndExplainWhatTheyReceive) {
  auto a = std::make_shared<Recorder>("a");
  auto two = Pipeline::make({a, std::make_shared<Recorder>("b")});
  auto three = two->then(Pipeline::make({std::make_shared<Recorder>("c")}));
  // Calling then gives a new pipeline and leaves the one it was called on with its two steps.
  EXPECT_EQ(two->transformations().size(), 2u);
  ColumnMap row({{"s", StringColumn::make({"x"})}});
  EXPECT_EQ(testing::strings(three->applyStateless(row), "trail")[0], "abc");

  ColumnMap seeded({{"seen", TokenArrayColumn::make({{}})}});
  ExplanationMap explanations(seeded);
  State state;
  three->buildExplanationMap(seeded, state, explanations);
  auto seen = explanations.explanationsForColumn("seen");
  std::sort(seen.begin(), seen.end());
  // The first step sees no trail, the second sees a and the third ab. The pipeline therefore has
  // to apply a step before asking the next one to explain. Sorting removes any dependence on the
  // order of the map.
  EXPECT_EQ(seen, (std::vector<std::string>{"-", "a", "ab"}));

  auto empty = Pipeline::make({});
  EXPECT_EQ(snapshot(empty->applyStateless(row)), snapshot(row));
  EXPECT_EQ(empty->toArchive()->get("transformations")->list().size(), 0u);
}

TEST(PipelineTest, NestedArchivesAndFiles) {
  auto hash = std::make_shared<StringHash>("s", "h");
  auto outer = Pipeline::make({Pipeline::make({hash}), hash});
  auto archive = outer->toArchive();
  const auto& steps = archive->get("transformations")->list();
  // The inner pipeline is archived as a step of its own, not flattened into the outer one.
  EXPECT_EQ(steps.at(0)->getAs<std::string>("type"), "pipeline");
  auto rebuilt = std::dynamic_pointer_cast<Pipeline>(
      Transformation::fromArchive(*archive));
  ASSERT_TRUE(rebuilt);
  EXPECT_TRUE(std::dynamic_pointer_cast<Pipeline>(rebuilt->transformations()[0]));

  // The process id keeps test runs at the same time from sharing a directory.
  auto dir = std::filesystem::temp_directory_path() /
             ("pipeline_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "p.bin").string();
  outer->save(path);
  auto loaded = Pipeline::load(path);
  ColumnMap table({{"s", StringColumn::make({"a", "b"})}});
  EXPECT_EQ(snapshot(loaded->applyStateless(table)),
            snapshot(outer->applyStateless(table)));
  // Shared steps stay shared.
  auto inner = std::dynamic_pointer_cast<Pipeline>(loaded->transformations()[0]);
  EXPECT_EQ(inner->transformations()[0], loaded->transformations()[1]);

  // A step without a binary form fails the save and keeps the old file.
  const std::string before = [&] {
    std::ostringstream s;
    outer->saveStream(s);
    return s.str();
  }();
  EXPECT_ANY_THROW(Pipeline::make({std::make_shared<Recorder>("x")})->save(path));
  std::ifstream file(path, std::ios::binary);
  // The file must still hold the bytes of outer, so a failing save may not truncate the target
  // before the new contents are complete.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), before);

  std::istringstream cut(before.substr(0, before.size() - 3));
  EXPECT_THROW(Pipeline::loadStream(cut), std::runtime_error);
  // A step count of 1 in eight bytes, then four zero bytes, which cereal reads as a null pointer.
  std::istringstream empty_step(std::string("\x01\0\0\0\0\0\0\0\0\0\0\0", 12));
  expectMessages<std::runtime_error>({
      {[&] { Pipeline::loadStream(empty_step); },
       "A saved pipeline holds an empty step."},
      {[&] { Pipeline::load((dir / "missing").string()); },
       "Unable to open input file '" + (dir / "missing").string() + "'"},
  });
  std::filesystem::remove_all(dir);
}

TEST(StateTest, VocabulariesAndTheOlderBinaryRecord) {
  State state;
  auto vocab = std::make_shared<dataset::ThreadSafeVocabulary>(5);
  vocab->getUid("x");
  state.addVocab("k", vocab);
  // A second vocabulary under the same key is ignored, so ids already handed out stay valid.
  state.addVocab("k", std::make_shared<dataset::ThreadSafeVocabulary>());
  EXPECT_EQ(state.getVocab("k"), vocab);
  state.getItemHistoryTracker("t")["u"].push_back({7, 100});
  state.getItemHistoryTracker("t")["u"].push_back({9, 250});

  State from_archive(*state.toArchive());
  EXPECT_EQ(from_archive.getVocab("k")->getExistingUid("x"), 0u);
  EXPECT_EQ(from_archive.getVocab("k")->maxSize(), 5u);

  std::stringstream bytes;
  ar::writeBinary(bytes, state);
  auto loaded = ar::readBinary(bytes, std::make_shared<State>());
  EXPECT_EQ(loaded->getVocab("k")->getExistingUid("x"), 0u);
  // Both records must return in the order they were added, with item and timestamp in their own
  // fields.
  const auto& queue = loaded->getItemHistoryTracker("t")["u"];
  ASSERT_EQ(queue.size(), 2u);
  EXPECT_EQ(queue[1].item, 9u);
  EXPECT_EQ(queue[1].timestamp, 250);
  // The saved state had no index, and loading does not make one up.
  EXPECT_THROW(loaded->machIndex(), std::invalid_argument);

  std::string record = [&] {
    std::stringstream s;
    ar::writeBinary(s, state);
    return s.str();
  }();
  std::istringstream cut(record.substr(0, record.size() - 5));
  EXPECT_THROW(ar::readBinary(cut, std::make_shared<State>()), std::runtime_error);
  expectMessages<std::invalid_argument>({
      {[&] { state.getVocab("missing"); }, "Cannot find vocab for key 'missing'."},
  });
}

}  // namespace
}  // namespace velmora::data
