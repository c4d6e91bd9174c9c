#include <velmora/automl/ColdStart.h>

#include <core/MessageCases.h>
#include <support/LineSource.h>

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmora::automl::cold_start {
namespace {

using tovel::testing::expectMessages;
using Lines = std::vector<std::string>;

TabularDatasetFactoryPtr factory(ColumnDataTypes inputs) {
  inputs["label"] = std::make_shared<CategoricalDataType>(';');
  std::vector<dataset::BlockList> labels;
  return std::make_shared<TabularDatasetFactory>(
      std::move(inputs), UserTemporalRelationships{}, labels,
      std::set<std::string>{"label"}, TabularOptions(), false);
}

ColdStartMetaDataPtr metadata() {
  auto meta = std::make_shared<ColdStartMetaData>();
  meta->label_delimiter = ';';
  meta->label_column_name = "label";
  return meta;
}

Lines served(dataset::DataSource& source) {
  Lines lines;
  while (auto line = source.nextLine()) {
    lines.push_back(*line);
  }
  return lines;
}

std::shared_ptr<testing::LineSource> documents() {
  return std::make_shared<testing::LineSource>(
      Lines{"label,title,body", "1;2,\"Phone, black\",\"Good, fast.\"",
            "3,Case,\"line\nbreak\""},
      "docs.csv");
}

TEST(ColdStartTest, ConcatenatesWeakThenStrongTexts) {
  auto model = factory({{"text", std::make_shared<TextDataType>()}});
  auto source = concatenatedDocumentsSource(documents(), {"title"}, {"body"},
                                            model, metadata());
  EXPECT_EQ(source->resourceName(), "docs.csv");
  EXPECT_EQ(served(*source), (Lines{"label,text", "1;2,Good  fast  Phone  black ",
                                    "3,line break Case "}));

  // Served again from the start, the lines reach the factory's loader.
  source->restart();
  auto datasets = model->getLabeledDatasetLoader(source, false)->loadAll(10, false);
  EXPECT_EQ(datasets.at(0)->len(), 2u);
}

TEST(ColdStartTest, AugmentedRowsCarryTheirDocumentsLabel) {
  auto model = factory({{"text", std::make_shared<TextDataType>()}});
  auto source = preprocessColdStartTrainSource(documents(), {"title"},
                                               {"body"}, model, metadata());
  Lines lines = served(*source);
  ASSERT_GT(lines.size(), 2u);
  EXPECT_EQ(lines[0], "label,text");
  for (size_t i = 1; i < lines.size(); i++) {
    EXPECT_TRUE(lines[i].rfind("1;2,", 0) == 0 || lines[i].rfind("3,", 0) == 0)
        << lines[i];
  }
  // Phrases holding commas stay one field beside their label.
  source->restart();
  auto datasets =
      model->getLabeledDatasetLoader(source, false)->loadAll(1000, false);
  EXPECT_EQ(datasets.at(0)->len(), lines.size() - 1);
}

TEST(ColdStartTest, NeedsOneTextInput) {
  DataTypePtr text = std::make_shared<TextDataType>();
  std::string prefix =
      "This function can only be used on datasets with a single text input "
      "column and target column. The current model is configured with ";
  expectMessages<std::invalid_argument>(
      {{[&] {
          concatenatedDocumentsSource(documents(), {}, {},
                                      factory({{"title", text}, {"body", text}}),
                                      metadata());
        },
        prefix + "2 input columns."},
       {[&] {
          preprocessColdStartTrainSource(
              documents(), {}, {},
              factory({{"n", std::make_shared<CategoricalDataType>()}}),
              metadata());
        },
        prefix + "1 input columns."}});
}

TEST(ColdStartTest, MetadataBytes) {
  struct Case {
    std::optional<char> delimiter;
    std::string head;
  };
  for (const Case& c : std::vector<Case>{{std::nullopt, std::string("\x01", 1)},
                                         {';', std::string("\x00;", 2)}}) {
    ColdStartMetaData meta{c.delimiter, "lab"};
    std::ostringstream out(std::ios::binary);
    meta.save(out);
    std::string length("\x03\0\0\0\0\0\0\0", 8);
    EXPECT_EQ(out.str(), c.head + length + "lab");
    std::istringstream in(out.str(), std::ios::binary);
    auto loaded = ColdStartMetaData::load(in);
    EXPECT_EQ(loaded->label_delimiter, c.delimiter);
    EXPECT_EQ(loaded->label_column_name, "lab");
    std::istringstream cut(out.str().substr(0, out.str().size() - 1));
    EXPECT_ANY_THROW(ColdStartMetaData::load(cut));
  }
}

}  // namespace
}  // namespace velmora::automl::cold_start
