/*
 * Checks the featurizer that turns rows of text and document ids into model inputs and two label
 * columns: the hash buckets of the ids, and the ids themselves. The buckets come from a MachIndex
 * shared by pointer, so a test can hold the index, let the featurizer insert ids into it and
 * compare both sides. Ids beyond the index's first entities are inserted before rows that use them
 * are featurized. Later tests cover batches for new documents, balancing samples that must join
 * with other tables, and the two saved forms, archive tree and bytes.
 */
#include <velmora/automl/MachFeaturizer.h>
#include <velmora/automl/ReservedColumns.h>
#include <velmora/data/transformations/StringCast.h>
#include <velmora/dataset/tokenizers/TextEncoder.h>
#include <velmora/dataset/tokenizers/TextTokenizer.h>

#include <automl/FeaturizerTesting.h>
#include <core/MessageCases.h>
#include <gtest/gtest.h>
#include <support/LineSource.h>

#include <algorithm>
#include <sstream>
#include <stdexcept>

namespace velmora::automl {
namespace {

using dataset::mach::MachIndex;
using velmora::testing::LineSource;
using tovel::testing::expectMessages;
using testing::binaryOf;
using testing::indices;

DataTypePtr categorical(std::optional<char> delimiter = std::nullopt) {
  return std::make_shared<CategoricalDataType>(delimiter);
}
DataTypePtr text() { return std::make_shared<TextDataType>(); }

// Gives each entity two buckets out of the given number. The entities are the ids from 0 up, so
// the default of 20 covers ids 0 to 19, and an id such as 40 has to be inserted first.
std::shared_ptr<MachIndex> makeIndex(uint32_t buckets = 100,
                                     uint32_t entities = 20) {
  return std::make_shared<MachIndex>(buckets, 2, entities);
}

// The default index is built anew on each call, as C++ evaluates default arguments per call, so
// featurizers made without one do not share inserted ids. A test that wants to look into the index
// passes its own.
MachFeaturizerPtr makeMach(std::optional<char> delimiter,
                           std::shared_ptr<MachIndex> index = makeIndex(),
                           data::ValueFillType fill = data::ValueFillType::Ones) {
  ColumnDataTypes types = {{"doc", text()}, {"id", categorical(delimiter)}};
  TabularOptions options;
  options.input_dim = 1000;
  return MachFeaturizer::make(types, TemporalRelationships{}, "id",
                              std::move(index), options, fill);
}

std::shared_ptr<LineSource> source(std::vector<std::string> lines) {
  return std::make_shared<LineSource>(std::move(lines));
}

std::vector<float> values(const tovel::TensorPtr& tensor, size_t row) {
  const auto& vector = tensor->getVector(row);
  return {vector.activations, vector.activations + vector.len};
}

std::vector<uint32_t> concat(std::vector<uint32_t> a,
                             const std::vector<uint32_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(MachFeaturizerTest, LabelsAreTheBucketsOfEachId) {
  auto index = makeIndex();
  for (auto [delimiter, cell, ids] :
       std::vector<std::tuple<std::optional<char>, std::string,
                              std::vector<uint32_t>>>{
           {';', "4;17", {4, 17}}, {std::nullopt, "9", {9}}}) {
    auto featurizer = makeMach(delimiter, index);
    auto [inputs, labels] =
        featurizer->featurizeTrainingBatch({{{"doc", "red sky"}, {"id", cell}}});
    ASSERT_EQ(labels.size(), 2u);
    std::vector<uint32_t> buckets;
    // The expected row is the buckets of the ids one after another in cell order: "4;17" gives the
    // two of 4, then the two of 17. Nothing is sorted or merged, so a bucket shared by both ids
    // appears twice.
    for (uint32_t id : ids) buckets = concat(buckets, index->getHashes(id));
    EXPECT_EQ(indices(labels[0]), (std::vector<std::vector<uint32_t>>{buckets}));
    EXPECT_EQ(indices(labels[1]), (std::vector<std::vector<uint32_t>>{ids}));
  }
}

TEST(MachFeaturizerTest, FillTypesStateAndTargetChecks) {
  auto index = makeIndex();
  for (auto fill : {data::ValueFillType::SumToOne, data::ValueFillType::Ones}) {
    auto featurizer = makeMach(std::nullopt, index, fill);
    ASSERT_EQ(featurizer->labelColumns().size(), 2u);
    EXPECT_EQ(featurizer->labelColumns()[0],
              data::OutputColumns(kMachLabels, fill));
    EXPECT_EQ(featurizer->labelColumns()[1],
              data::OutputColumns(kMachDocIds, data::ValueFillType::Ones));
    auto labels = featurizer->featurizeTrainingBatch({{{"doc", "a"}, {"id", "3"}}})
                      .second;
    // An id has two buckets, so SumToOne gives each 1 / 2 = 0.5, while Ones gives 1. The fill type
    // applies to the bucket column; the id column stays at Ones.
    float expected = fill == data::ValueFillType::Ones ? 1.0f : 0.5f;
    EXPECT_EQ(values(labels[0], 0), std::vector<float>(2, expected));
    // The very index object, and nothing else in the state.
    EXPECT_EQ(featurizer->state()->machIndex().get(), index.get());
    EXPECT_THROW(featurizer->state()->machMemory(), std::invalid_argument);
    EXPECT_THROW(featurizer->state()->graph(), std::invalid_argument);
    EXPECT_FALSE(featurizer->state()->containsVocab("labels"));
  }
  ColumnDataTypes types = {{"doc", text()}, {"id", text()}};
  // A target that exists but is not categorical is an invalid argument, while a target missing
  // from the schema is reported as out of range. Callers can tell the two apart by type.
  EXPECT_THROW(MachFeaturizer::make(types, TemporalRelationships{}, "id",
                                    index, TabularOptions{},
                                    data::ValueFillType::Ones),
               std::invalid_argument);
  EXPECT_THROW(MachFeaturizer::make(types, TemporalRelationships{}, "missing",
                                    index, TabularOptions{},
                                    data::ValueFillType::Ones),
               std::out_of_range);
}

TEST(MachFeaturizerTest, PrehashedLabels) {
  auto featurizer = makeMach(std::nullopt, makeIndex(50000));
  auto [inputs, labels] = featurizer->featurizeTrainWithHashesBatch(
      {{{"doc", "a b"}, {"id", "12 49999"}}, {{"doc", "c"}, {"id", "7"}}});
  EXPECT_EQ(indices(labels[0]),
            (std::vector<std::vector<uint32_t>>{{12, 49999}, {7}}));
  // The cell already holds buckets, separated by spaces, so no document id is known. The id column
  // is still filled, with a 0 per row, which keeps the two-column label layout of ordinary
  // training batches.
  EXPECT_EQ(indices(labels[1]), (std::vector<std::vector<uint32_t>>{{0}, {0}}));
  EXPECT_EQ(inputs.at(0)->batchSize(), 2u);
  // With 50000 buckets the highest valid one is 49999, so 50000 is the first value refused.
  expectMessages<std::invalid_argument>(
      {{[&] {
          featurizer->featurizeTrainWithHashesBatch(
              {{{"doc", "a"}, {"id", "50000"}}});
        },
        "Invalid row '50000' in column 'id'. The column takes whole numbers "
        "from 0 to 49999."}});
}

TEST(MachFeaturizerTest, InsertNewDocIds) {
  auto index = makeIndex(100, 3);
  auto featurizer = makeMach(';', index);
  auto known = index->getHashes(1);
  // The index starts with ids 0 to 2. Id 1 is known, 40 occurs in three rows but is inserted once,
  // and 41 is new, so the count goes from 3 to 5.
  auto lines = source({"doc,id", "a,1;40", "b,40", "c,41;40"});
  featurizer->insertNewDocIds(lines);
  EXPECT_EQ(index->numEntities(), 5u);
  EXPECT_EQ(index->getHashes(1), known);
  // Buckets depend on the id alone, not on the order ids arrive in.
  MachIndex other(100, 2, 3);
  other.insertNewEntities({41});
  other.insertNewEntities({40});
  EXPECT_EQ(index->getHashes(40), other.getHashes(40));
  // A count of 0 after the call shows that the source was rewound, so the same object can be read
  // again, as the next call does.
  EXPECT_EQ(lines->linesRead(), 0u);
  // Again: nothing changes.
  featurizer->insertNewDocIds(lines);
  EXPECT_EQ(index->numEntities(), 5u);

  auto table = data::ColumnMap::fromSamples({{{"doc", "x"}, {"id", "50"}}});
  featurizer->insertNewDocIds(table);
  EXPECT_EQ(index->numEntities(), 6u);
  // The ids are parsed without leaving a helper column behind in the caller's table.
  EXPECT_FALSE(table.containsColumn(kMachDocIds));
}

TEST(MachFeaturizerTest, IntroduceDocuments) {
  auto featurizer = makeMach(std::nullopt);
  std::vector<std::string> lines = {"doc,id,title"};
  for (uint32_t id : {7, 3, 9, 1, 5}) {
    lines.push_back("words of " + std::to_string(id) + "," +
                    std::to_string(id) + ",title " + std::to_string(id));
  }
  auto fast = featurizer->featurizeForIntroduceDocuments(
      source(lines), {"title"}, {"doc"}, true, 2);
  // One row per document in the fast mode: five documents in batches of 2 make batches of 2, 2 and
  // 1. The ids below must keep the file's order, not be sorted.
  ASSERT_EQ(fast.size(), 3u);
  std::vector<uint32_t> ids;
  for (const auto& [batch, batch_ids] : fast) {
    EXPECT_EQ(batch.at(0)->batchSize(), batch_ids.size());
    ids.insert(ids.end(), batch_ids.begin(), batch_ids.end());
  }
  EXPECT_EQ(ids, (std::vector<uint32_t>{7, 3, 9, 1, 5}));

  // Augmented: several rows per document, each batch still one id per row.
  auto slow = featurizer->featurizeForIntroduceDocuments(
      source(lines), {"title"}, {"doc"}, false, 4);
  size_t rows = 0;
  for (const auto& [batch, batch_ids] : slow) {
    EXPECT_EQ(batch.at(0)->batchSize(), batch_ids.size());
    rows += batch_ids.size();
  }
  // Only a lower bound is checked: augmentation makes more rows than documents, and the test does
  // not rely on how many.
  EXPECT_GT(rows, 5u);

  auto multi = makeMach(';');
  expectMessages<std::invalid_argument>(
      {{[&] {
          multi->featurizeForIntroduceDocuments(
              source({"doc,id", "a,2", "b,3;4"}), {}, {"doc"}, true, 8);
        },
        "Expected only 1 document ID per row in introduceDocuments."}});
}

TEST(MachFeaturizerTest, BalancingAndHashedSamplesConcatenate) {
  // The index starts with no entities, so the ten ids are inserted below before their buckets are
  // needed.
  auto index = makeIndex(100, 0);
  auto featurizer = makeMach(std::nullopt, index);
  std::vector<std::string> lines = {"doc,id"};
  for (uint32_t id = 0; id < 10; id++) {
    lines.push_back("text " + std::to_string(id) + "," + std::to_string(id));
  }
  auto docs = source(lines);
  featurizer->insertNewDocIds(docs);
  auto balancing =
      featurizer->getBalancingSamples(docs, {}, {}, std::nullopt, 100000);
  ASSERT_EQ(balancing.numRows(), 10u);
  auto ids = balancing.getArrayColumn<uint32_t>(kMachDocIds);
  std::vector<uint32_t> seen;
  for (size_t i = 0; i < 10; i++) seen.push_back(ids->row(i)[0]);
  // Sorted before comparing, because the samples may come in any order; what counts is that a
  // limit above the ten rows returns each document once.
  std::vector<uint32_t> sorted = seen;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));

  auto capped = featurizer->getBalancingSamples(docs, {"doc"}, {}, std::nullopt, 3);
  EXPECT_EQ(capped.numRows(), 3u);

  // This sample brings its buckets with it and has no document id, so its id column holds 0, as
  // the first joined row shows below. It needs the same columns as the balancing and cold-start
  // tables, or the tables could not be concatenated.
  auto hashed = featurizer->featurizeHashedSamples({{"new text", {1, 2, 3}}});
  auto cold = featurizer->featurizeColdStartColumns(docs, {}, {}, std::nullopt);
  EXPECT_EQ(cold.numRows(), 10u);
  auto names = [](const data::ColumnMap& table) {
    // Column order in a table carries no meaning here, so the names are sorted before they are
    // compared.
    auto columns = table.columns();
    std::sort(columns.begin(), columns.end());
    return columns;
  };
  EXPECT_EQ(names(hashed), names(balancing));
  EXPECT_EQ(names(cold), names(balancing));
  auto joined = hashed.concat(balancing);
  EXPECT_EQ(joined.numRows(), 11u);
  // 1 hashed row plus 10 balancing rows, in batches of 4, give 4 + 4 + 3, hence three batches. The
  // hashed row comes first because the balancing table was appended to it.
  auto [inputs, labels] = featurizer->balancingSamplesToTensors(joined, 4);
  ASSERT_EQ(inputs.size(), 3u);
  ASSERT_EQ(labels.size(), 3u);
  EXPECT_EQ(indices(labels[0][1])[0], (std::vector<uint32_t>{0}));
  EXPECT_EQ(inputs[2][0]->batchSize(), labels[2][0]->batchSize());

  expectMessages<std::invalid_argument>(
      {{[&] {
          featurizer->getBalancingSamples(source({"doc,id"}), {}, {},
                                          std::nullopt, 100000);
        },
        "No data found for training."}});
}

// ------------------------------------------------------------ saved forms

MachFeaturizerPtr fromBinary(const std::string& bytes) {
  return testing::fromBinary<MachFeaturizer>(bytes);
}

// Compares behaviour as well as stored data. Both featurizers must split ids by ';' and have 4, 17
// and 40 in their index, so a test inserts 40 before calling this. The prehashed row also needs at
// least 100 buckets, for its bucket 99.
void expectSame(MachFeaturizer& a, MachFeaturizer& b) {
  MapInputBatch rows = {{{"doc", "red sky"}, {"id", "4;17"}},
                        {{"doc", "blue"}, {"id", "40"}}};
  auto [ai, al] = a.featurizeTrainingBatch(rows);
  auto [bi, bl] = b.featurizeTrainingBatch(rows);
  for (size_t i = 0; i < ai.size(); i++) EXPECT_EQ(indices(ai[i]), indices(bi[i]));
  for (size_t i = 0; i < al.size(); i++) EXPECT_EQ(indices(al[i]), indices(bl[i]));
  EXPECT_EQ(a.machIndex()->entityToHashes(), b.machIndex()->entityToHashes());
  EXPECT_EQ(b.machIndex()->outputRange(), a.machIndex()->outputRange());
  auto pa = a.featurizeTrainWithHashesBatch({{{"doc", "x"}, {"id", "5 99"}}});
  auto pb = b.featurizeTrainWithHashesBatch({{{"doc", "x"}, {"id", "5 99"}}});
  EXPECT_EQ(indices(pa.second[0]), indices(pb.second[0]));
  EXPECT_TRUE(b.docIdTransform());
}

TEST(SavedMachFeaturizerTest, BothFormsRoundTrip) {
  auto featurizer = makeMach(';');
  featurizer->insertNewDocIds(source({"doc,id", "a,40;41"}));
  auto archived = MachFeaturizer::fromArchive(*featurizer->toArchive());
  expectSame(*featurizer, *archived);
  std::string bytes = binaryOf(*featurizer);
  expectSame(*featurizer, *fromBinary(bytes));
  // Stops short of the full length, so each proper prefix is tried and must throw.
  for (size_t cut = 0; cut < bytes.size(); cut++) {
    EXPECT_ANY_THROW(fromBinary(bytes.substr(0, cut))) << cut;
  }

  auto partial = ar::Map::make();
  auto full = featurizer->toArchive();
  // Copies the listed keys and leaves out prehashed_label_transform, so the error must name that
  // one. The key is required: a saved featurizer without it is refused, not loaded with a gap.
  for (const char* key :
       {"input_transform", "const_input_transform", "label_transform",
        "tovel_input_columns", "tovel_label_columns", "delimiter", "state",
        "text_dataset", "doc_id_transform"}) {
    partial->set(key, full->get(key));
  }
  expectMessages<std::out_of_range>(
      {{[&] { MachFeaturizer::fromArchive(*partial); },
        "Map contains no value for key 'prehashed_label_transform'."}});
}

TEST(SavedMachFeaturizerTest, ConvertedFeaturizerSharesItsTextTransform) {
  auto compat = std::make_shared<data::TextCompat>(
      "body", "idx", "val", std::make_shared<dataset::NaiveSplitTokenizer>(' '),
      std::make_shared<dataset::NGramEncoder>(1), true, 100000, 1000);
  // Two delimiters with different jobs: the tab separates the columns of a file and is what
  // delimiter() returns, while ';' separates the ids within a cell and ends up in the text dataset
  // as label_delimiter.
  MachFeaturizer converted(compat, {data::OutputColumns("idx", "val")}, "id",
                           makeIndex(), '\t', ';', data::ValueFillType::Ones);
  ASSERT_TRUE(converted.textDataset());
  EXPECT_EQ(converted.textDataset()->text_column, "body");
  EXPECT_EQ(converted.textDataset()->label_delimiter, ';');
  EXPECT_EQ(converted.inputTransform(), converted.constInputTransform());
  auto [inputs, labels] =
      converted.featurizeTrainingBatch({{{"body", "a b"}, {"id", "1;2"}}});
  EXPECT_EQ(indices(labels[1])[0], (std::vector<uint32_t>{1, 2}));

  auto binary = fromBinary(binaryOf(converted));
  EXPECT_EQ(binary->inputTransform(), binary->constInputTransform());
  EXPECT_EQ(binary->delimiter(), '\t');
  auto archived = MachFeaturizer::fromArchive(*converted.toArchive());
  // The byte form keeps the fact that both members point to one transform, so they are one object
  // again after loading. The archive form stores them as two entries and loads two objects. The
  // outputs must agree all the same, which the probe below checks.
  EXPECT_NE(archived->inputTransform(), archived->constInputTransform());
  MapInputBatch probe = {{{"body", "a b c"}, {"id", "3"}}};
  EXPECT_EQ(indices(binary->featurizeInputBatch(probe)[0]),
            indices(converted.featurizeInputBatch(probe)[0]));
  EXPECT_EQ(indices(archived->featurizeInputBatch(probe)[0]),
            indices(converted.featurizeInputBatch(probe)[0]));
}

}  // namespace
}  // namespace velmora::automl
