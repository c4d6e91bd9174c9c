/*
 * Turns a table of documents into a two-column source of label and text. Both builders take the
 * same path: the factory names the single text column, the whole source is read into memory with
 * the line of each row, the rows are rewritten, and the result is wrapped so that a row can still
 * be traced to its line. The metadata names the label column and its optional delimiter, and has
 * its own small binary form.
 */
#include "ColdStart.h"

#include <velmora/archive/BinaryArchives.h>
#include <velmora/automl/Featurizer.h>
#include <velmora/data/ColumnMap.h>
#include <velmora/dataset/CsvDataSource.h>
#include <velmora/dataset/cold_start/ColdStartDataSource.h>
#include <velmora/text/StringManipulation.h>
#include <velmora/utils/FileHelpers.h>
#include <velmora/utils/Random.h>

#include <cereal/types/string.hpp>

#include <stdexcept>

namespace velmora::automl::cold_start {

void ColdStartMetaData::save(std::ostream& output) const {
  ar::BinaryOutputArchive archive(output);
  // 0 then the character when present, 1 when absent.
  uint8_t absent = label_delimiter ? 0 : 1;
  // The flag goes first so that load knows whether a character follows. With delimiter ';' the
  // record is 0, ';', name; without one it is 1, name. Load must read in the same order.
  archive(absent);
  if (label_delimiter) {
    archive(*label_delimiter);
  }
  archive(label_column_name);
}

void ColdStartMetaData::save(const std::string& path) const {
  saveThroughStream(path, [this](std::ostream& output) { save(output); });
}

std::shared_ptr<ColdStartMetaData> ColdStartMetaData::load(
    std::istream& input) {
  ar::BinaryInputArchive archive(input);
  auto metadata = std::make_shared<ColdStartMetaData>();
  uint8_t absent = 1;
  archive(absent);
  // Only 0 means that a character was written. Reading one in the other case would take the first
  // byte of the name's record and shift all that follows.
  if (absent == 0) {
    char delimiter = 0;
    archive(delimiter);
    metadata->label_delimiter = delimiter;
  }
  archive(metadata->label_column_name);
  return metadata;
}

std::shared_ptr<ColdStartMetaData> ColdStartMetaData::load(
    const std::string& path) {
  // Binary mode keeps the platform from translating newline bytes inside the record.
  auto file = openInputFile(path, std::ios::binary);
  return readSavedFile(path, "cold-start metadata", [&] { return load(file); });
}

void verifySingleTextInputColumn(const TabularDatasetFactoryPtr& factory) {
  auto inputs = factory->inputDataTypes();
  // The size is tested first, so begin() is not dereferenced on an empty map. asText gives an
  // empty pointer for another kind, so a single column that is not text is refused too.
  if (inputs.size() == 1 && asText(inputs.begin()->second)) {
    return;
  }
  throw std::invalid_argument(
      "This function can only be used on datasets with a single text input "
      "column and target column. The current model is configured with " +
      std::to_string(inputs.size()) + " input columns.");
}

namespace {

std::string textColumn(const TabularDatasetFactoryPtr& factory) {
  // Must come before the next line, which takes the first entry and relies on there being exactly
  // one.
  verifySingleTextInputColumn(factory);
  return factory->inputDataTypes().begin()->first;
}

// The whole table, and the line of the source each row was read on.
data::ColumnMap readWhole(const dataset::DataSourcePtr& source, char delimiter,
                          std::vector<size_t>& row_lines) {
  dataset::CsvDataSource csv(source, delimiter);
  return data::ColumnMap::fromDataSource(csv, delimiter, &row_lines);
}

// The table's rows as lines, each naming, when refused, the line of the
// source that the row it was made from was read on.
dataset::DataSourcePtr served(const data::ColumnMap& table,
                              const std::string& text_column,
                              const dataset::DataSourcePtr& source,
                              const TabularDatasetFactoryPtr& factory,
                              const ColdStartMetaDataPtr& metadata,
                              const std::vector<size_t>& read_lines) {
  // Starts at 0, which stands for a row whose line is not known.
  std::vector<size_t> lines(table.numRows(), 0);
  const auto& origins = table.rowOrigins();
  for (size_t row = 0; row < lines.size(); row++) {
    size_t read = origins ? (*origins)[row] : row;
    lines[row] = read < read_lines.size() ? read_lines[read] : 0;
  }
  return std::make_shared<dataset::cold_start::ColdStartDataSource>(
      table, text_column, metadata->label_column_name,
      factory->options().delimiter, metadata->label_delimiter,
      source->resourceName(), std::move(lines));
}

}  // namespace

dataset::DataSourcePtr preprocessColdStartTrainSource(
    const dataset::DataSourcePtr& source,
    const std::vector<std::string>& strong_columns,
    const std::vector<std::string>& weak_columns,
    const TabularDatasetFactoryPtr& factory,
    const ColdStartMetaDataPtr& metadata,
    const std::optional<data::VariableLengthConfig>& variable_length) {
  // Asked for first, so a model with unsuitable inputs is refused before the source is read.
  std::string text_column = textColumn(factory);
  std::vector<size_t> read_lines;
  data::ColumnMap table =
      readWhole(source, factory->options().delimiter, read_lines);
  // The augmentation's seed is drawn first, the shuffle's second.
  auto augmentation = makeColdStartTextAugmentation(
      strong_columns, weak_columns, text_column, variable_length);
  // The table is moved into the augmentation and must not be used afterwards. What is still needed
  // from the read, the line of each row, is held apart in read_lines.
  data::ColumnMap augmented = augmentation->applyStateless(std::move(table));
  // Shuffled before served is called, because served works out the line of each row by its
  // position in the final order.
  augmented.shuffle(randomEngineDraw());
  return served(augmented, text_column, source, factory, metadata, read_lines);
}

dataset::DataSourcePtr concatenatedDocumentsSource(
    const dataset::DataSourcePtr& source,
    const std::vector<std::string>& strong_columns,
    const std::vector<std::string>& weak_columns,
    const TabularDatasetFactoryPtr& factory,
    const ColdStartMetaDataPtr& metadata) {
  std::string text_column = textColumn(factory);
  std::vector<size_t> read_lines;
  data::ColumnMap table =
      readWhole(source, factory->options().delimiter, read_lines);
  std::vector<data::ValueColumnBasePtr<std::string>> columns;
  // Weak columns come before strong ones in the joined text, each group in the order the caller
  // listed it. Looping over pointers avoids copying the two lists.
  for (const auto* names : {&weak_columns, &strong_columns}) {
    for (const auto& name : *names) {
      columns.push_back(table.getValueColumn<std::string>(name));
    }
  }
  auto labels = table.getValueColumn<std::string>(metadata->label_column_name);
  std::vector<std::string> texts(table.numRows());
  for (size_t row = 0; row < texts.size(); row++) {
    std::string text;
    for (const auto& column : columns) {
      text += column->value(row);
      text += ' ';
    }
    // Newlines are replaced because each row is later served as a line. Every value was followed
    // by a space, so neighbouring columns never run together and the text keeps a space at its
    // end: "a,b" and "c" become "a,b c " and then "a b c ".
    texts[row] = text::replaceNewlines(text::replacePunctuation(text, ' '), ' ');
  }
  data::ColumnMap concatenated(data::ColumnMap::Columns{
      {metadata->label_column_name, labels},
      {text_column, data::ValueColumn<std::string>::make(std::move(texts))}});
  // The rows were neither reordered nor multiplied here, so row n still belongs to the nth line
  // read.
  return served(concatenated, text_column, source, factory, metadata,
                read_lines);
}

}  // namespace velmora::automl::cold_start
