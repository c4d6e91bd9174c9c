#include <velmora/automl/ColumnOptions.h>
#include <velmora/automl/DataTypes.h>
#include <velmora/dataset/tokenizers/WordpieceTokenizer.h>

#include <core/MessageCases.h>
#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>

namespace velmora::automl {
namespace {

using tovel::testing::expectMessages;

std::string bytesOf(const ColumnDataTypes& types) {
  std::ostringstream out;
  writeColumnDataTypes(out, types);
  return out.str();
}

ColumnDataTypes reload(const std::string& bytes) {
  std::istringstream in(bytes);
  return readColumnDataTypes(in);
}

std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char b : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

TEST(ColumnTypesTest, TextForms) {
  std::vector<std::pair<DataTypePtr, std::string>> cases = {
      {std::make_shared<CategoricalDataType>(), R"({"type": "categorical"})"},
      {std::make_shared<CategoricalDataType>(';'),
       R"({"type": "categorical", "delimiter": ";"})"},
      {std::make_shared<NumericalDataType>(std::make_pair(0.0, 25.0), "xs"),
       R"({"type": "numerical", "range": [0, 25], "granularity": "xs"})"},
      {std::make_shared<NumericalDataType>(std::make_pair(-0.5, 1e20), "Bogus"),
       R"({"type": "numerical", "range": [-0.5, 1e+20], "granularity": "Bogus"})"},
      {std::make_shared<TextDataType>(), R"({"type": "text"})"},
      {std::make_shared<DateDataType>(), R"({"type": "date"})"},
      {std::make_shared<SequenceDataType>(), R"({"type": "sequence"})"},
      {std::make_shared<NeighborsDataType>(), R"({"type": "neighbors"})"},
      {std::make_shared<NodeIDDataType>(), R"({"type": "node id"})"},
  };
  for (const auto& [type, text] : cases) EXPECT_EQ(type->toString(), text);
}

TEST(ColumnTypesTest, CastsShareOwnershipOrAreEmpty) {
  DataTypePtr number =
      std::make_shared<NumericalDataType>(std::make_pair(0.0, 1.0));
  EXPECT_FALSE(asCategorical(number));
  auto numerical = asNumerical(number);
  ASSERT_TRUE(numerical);
  EXPECT_EQ(numerical.get(), number.get());
  EXPECT_EQ(number.use_count(), 2);
  DataTypePtr empty;
  EXPECT_FALSE(asCategorical(empty) || asNumerical(empty) || asText(empty) ||
               asDate(empty) || asSequence(empty) || asNeighbors(empty) ||
               asNodeID(empty));
  EXPECT_TRUE(asNodeID(std::make_shared<NodeIDDataType>()));
  EXPECT_FALSE(asNeighbors(std::make_shared<NodeIDDataType>()));
}

TEST(ColumnTypesTest, TextTypeFromOptionsAndFromTokenizer) {
  TextDataType punct("words-punct", "local");
  EXPECT_TRUE(std::dynamic_pointer_cast<dataset::WordPunctTokenizer>(
      punct.tokenizer));
  auto ngram = std::dynamic_pointer_cast<dataset::NGramEncoder>(punct.encoder);
  ASSERT_TRUE(ngram);
  EXPECT_EQ(ngram->n(), 2u);
  EXPECT_TRUE(punct.lowercase);

  auto tokenizer = std::make_shared<dataset::CharKGramTokenizer>(3);
  TextDataType given(tokenizer);
  EXPECT_EQ(given.tokenizer, tokenizer);
  EXPECT_FALSE(given.lowercase);
}

TEST(ColumnTypesTest, SequenceLength) {
  EXPECT_FALSE(SequenceDataType().max_length);
  EXPECT_EQ(SequenceDataType(' ', 1).max_length, 1u);
  expectMessages<std::invalid_argument>(
      {{[] { SequenceDataType(' ', 0); }, "Sequence max_length cannot be 0."}});
}

TEST(ColumnOptionsTest, Tokenizers) {
  auto k = [](const std::string& option) {
    auto tokenizer = std::dynamic_pointer_cast<dataset::CharKGramTokenizer>(
        getTextTokenizer(option));
    return tokenizer ? tokenizer->k() : 0u;
  };
  EXPECT_EQ(k("char-1"), 1u);
  EXPECT_EQ(k("char-12"), 12u);
  EXPECT_EQ(k("char-4294967295"), 4294967295u);
  auto words = std::dynamic_pointer_cast<dataset::NaiveSplitTokenizer>(
      getTextTokenizer("words"));
  ASSERT_TRUE(words);
  EXPECT_EQ(words->delimiter(), ' ');

  auto message = [](const std::string& option) {
    return "Created text column with invalid tokenizer '" + option +
           "', please choose one of 'words', 'words-punct', or 'char-k' (k "
           "is a number, e.g. 'char-5').";
  };
  tovel::testing::MessageCases cases;
  for (std::string option :
       {"char-0", "char-05", "Words", " words", "char-", "char-x",
        "char-4294967296", "char-99999999999999999999", ""}) {
    cases.emplace_back([option] { getTextTokenizer(option); },
                       message(option));
  }
  expectMessages<std::invalid_argument>(cases);
}

TEST(ColumnOptionsTest, Encoders) {
  auto n = [](const std::string& option) {
    auto encoder = std::dynamic_pointer_cast<dataset::NGramEncoder>(
        getTextEncoder(option));
    return encoder ? encoder->n() : 0u;
  };
  EXPECT_EQ(n("none"), 1u);
  EXPECT_EQ(n("ngram-1"), 1u);
  EXPECT_EQ(n("local"), 2u);
  EXPECT_EQ(n("ngram-3"), 3u);
  EXPECT_TRUE(std::dynamic_pointer_cast<dataset::PairGramEncoder>(
      getTextEncoder("global")));

  auto message = [](const std::string& option) {
    return "Created text column with invalid contextual_encoding '" + option +
           "', please choose one of 'none', 'local', 'ngram-N', or "
           "'global'.";
  };
  tovel::testing::MessageCases cases = {
      {[] { getTextEncoder("ngram-0"); },
       "Specified 'ngram-N' option with N = 0. Please use N > 0."},
      {[] { TextDataType("words", "ngram-0"); },
       "Specified 'ngram-N' option with N = 0. Please use N > 0."}};
  for (std::string option :
       {"ngram-007", "NONE", "ngram-", "ngram-4294967296", "ngram-00"}) {
    cases.emplace_back([option] { getTextEncoder(option); }, message(option));
  }
  expectMessages<std::invalid_argument>(cases);
}

TEST(ColumnOptionsTest, Granularity) {
  auto bins = [](const std::string& granularity) {
    return getNumericalGranularity(
        NumericalDataType(std::make_pair(0.0, 1.0), granularity));
  };
  std::vector<std::pair<std::string, uint32_t>> cases = {
      {"xs", 10},  {"ExtraSmall", 10}, {"s", 75},      {"small", 75},
      {"M", 300},  {"medium", 300},    {"l", 1000},    {"LARGE", 1000},
      {"XL", 3000}, {"Xl", 3000},      {"extraLarge", 3000}};
  for (const auto& [granularity, count] : cases) {
    EXPECT_EQ(bins(granularity), count) << granularity;
  }
  auto message = [](const std::string& shown) {
    return "Invalid numerical granularity \"" + shown +
           "\". Choose one of \"extrasmall\"/\"xs\", \"small\"/\"s\", "
           "\"medium\"/\"m\", \"large\"/\"l\", or \"extralarge\"/\"xl\".";
  };
  expectMessages<std::invalid_argument>(
      {{[&] { bins(""); }, message("")},
       {[&] { bins("Huge"); }, message("Huge")}});
}

TEST(SavedColumnTypesTest, WorkedExampleAndEmptyMap) {
  ColumnDataTypes types = {
      {"x", std::make_shared<NumericalDataType>(std::make_pair(0.0, 10.0))}};
  std::string expected =
      std::string("\x01\0\0\0\0\0\0\0", 8) + std::string("\x01\0\0\0\0\0\0\0x", 9) +
      std::string("\x01\0\0\x80", 4) + std::string("\x28\0\0\0\0\0\0\0", 8) +
      "velmora::automl::data::NumericalDataType" +
      std::string("\x01\0\0\x80", 4) + std::string(8, '\0') +
      std::string("\0\0\0\0\0\0\x24\x40", 8) +
      std::string("\x01\0\0\0\0\0\0\0m", 9);
  EXPECT_EQ(hex(bytesOf(types)), hex(expected));
  EXPECT_EQ(bytesOf({}), std::string(8, '\0'));
  EXPECT_TRUE(reload(std::string(8, '\0')).empty());
}

// The bytes of one column's fields, after the name record and pointer id.
std::string fieldsOf(const DataTypePtr& type, const std::string& name) {
  std::string bytes = bytesOf({{"c", type}});
  size_t fields = 8 + 9 + 4 + 8 + name.size() + 4;
  return bytes.substr(fields);
}

TEST(SavedColumnTypesTest, FieldBytes) {
  std::string prefix = "velmora::automl::data::";
  std::vector<std::tuple<DataTypePtr, std::string, std::string>> cases = {
      {std::make_shared<CategoricalDataType>(), "CategoricalDataType",
       "01 00 00 00 00"},
      {std::make_shared<CategoricalDataType>(','), "CategoricalDataType",
       "00 2C 00 00 00 00"},
      {std::make_shared<SequenceDataType>(' ', 30), "SequenceDataType",
       "20 00 1E 00 00 00"},
      {std::make_shared<SequenceDataType>(), "SequenceDataType", "20 01"},
      {std::make_shared<DateDataType>(), "DateDataType", ""},
      {std::make_shared<NeighborsDataType>(), "NeighborsDataType", ""},
      {std::make_shared<NodeIDDataType>(), "NodeIDDataType", ""},
  };
  for (const auto& [type, kind, fields] : cases) {
    EXPECT_EQ(hex(fieldsOf(type, prefix + kind)), fields) << kind;
  }
}

TEST(SavedColumnTypesTest, EveryKindReSavesToTheSameBytes) {
  auto metadata = std::make_shared<CategoricalMetadataConfig>(
      "meta.csv", "id",
      ColumnDataTypes{{"price", std::make_shared<NumericalDataType>(
                                    std::make_pair(1.5, 9.0), "l")}},
      ';');
  ColumnDataTypes types = {
      {"a", std::make_shared<CategoricalDataType>('|', metadata)},
      {"b", std::make_shared<NumericalDataType>(std::make_pair(-3.0, 7.25),
                                                "XL")},
      {"c", std::make_shared<TextDataType>("char-4", "global", false)},
      {"d", std::make_shared<DateDataType>()},
      {"e", std::make_shared<SequenceDataType>(',', 7)},
      {"f", std::make_shared<NeighborsDataType>()},
      {"g", std::make_shared<NodeIDDataType>()},
      {"h", std::make_shared<TextDataType>(
                std::make_shared<dataset::WordPunctTokenizer>(), "ngram-3")},
  };
  std::string bytes = bytesOf(types);
  ColumnDataTypes loaded = reload(bytes);
  EXPECT_EQ(bytesOf(loaded), bytes);

  auto category = asCategorical(loaded.at("a"));
  ASSERT_TRUE(category && category->metadata);
  EXPECT_EQ(category->metadata->key_column_name, "id");
  EXPECT_EQ(category->metadata->data_types.at("price")->toString(),
            R"({"type": "numerical", "range": [1.5, 9], "granularity": "l"})");
  auto text = asText(loaded.at("h"));
  ASSERT_TRUE(text);
  EXPECT_TRUE(
      std::dynamic_pointer_cast<dataset::WordPunctTokenizer>(text->tokenizer));
  EXPECT_FALSE(text->lowercase);
  auto chars = std::dynamic_pointer_cast<dataset::CharKGramTokenizer>(
      asText(loaded.at("c"))->tokenizer);
  ASSERT_TRUE(chars);
  EXPECT_EQ(chars->k(), 4u);
}

TEST(SavedColumnTypesTest, SharedTypeIsWrittenOnceAndStaysShared) {
  auto shared = std::make_shared<CategoricalDataType>();
  std::string bytes = bytesOf({{"a", shared}, {"b", shared}});
  std::string first = bytesOf({{"a", shared}});
  // The second entry: its name, the type id 1 and the pointer id 1.
  EXPECT_EQ(hex(bytes.substr(first.size())),
            "01 00 00 00 00 00 00 00 62 01 00 00 00 01 00 00 00");
  ColumnDataTypes loaded = reload(bytes);
  EXPECT_EQ(loaded.at("a"), loaded.at("b"));
}

TEST(SavedColumnTypesTest, DamagedStreamsRaise) {
  ColumnDataTypes types = {
      {"a", std::make_shared<CategoricalDataType>(',')},
      {"b", std::make_shared<TextDataType>("words-punct", "local")},
      {"c", std::make_shared<SequenceDataType>(' ', 3)}};
  std::string bytes = bytesOf(types);
  for (size_t cut = 0; cut < bytes.size(); cut++) {
    EXPECT_ANY_THROW(reload(bytes.substr(0, cut))) << cut;
  }

  // A zero sequence length and a text type without encoder are refused.
  std::string sequence = bytesOf({{"c", std::make_shared<SequenceDataType>(
                                            ' ', 30)}});
  sequence[sequence.size() - 4] = 0;
  expectMessages<std::invalid_argument>(
      {{[&] { reload(sequence); }, "Sequence max_length cannot be 0."}});

  auto text = std::make_shared<TextDataType>();
  text->encoder = nullptr;
  std::string no_encoder = bytesOf({{"t", text}});
  expectMessages<std::runtime_error>(
      {{[&] { reload(no_encoder); },
        "A saved text column type has no tokenizer or no encoder."}});
}

}  // namespace
}  // namespace velmora::automl
