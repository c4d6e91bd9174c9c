/*
 * Describes a column by the concrete class behind a shared base pointer, with the column's
 * settings as public fields. Code that holds a map of columns calls the cast functions and tests
 * for an empty result to learn which kind it has. For archiving, cereal first makes an object with
 * a default constructor and then fills it through load. Categorical metadata has a column map of
 * its own, so these structures can nest.
 */
#pragma once

// What each column of the model builder's table holds. Types are immutable
// once made and shared freely between maps, featurizers and blocks.

#include <velmora/archive/BinaryArchivesFwd.h>
#include <velmora/dataset/tokenizers/TextEncoder.h>
#include <velmora/dataset/tokenizers/TextTokenizer.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace velmora::automl {

// Base of the column types. save and load are deliberately not virtual: cereal finds the concrete
// type by its registered name and calls that class's own pair, which hides the one here.
class DataType {
 public:
  // A short JSON-like description. Text and sequence types leave out their settings, so two
  // different types can give the same string and it cannot be used to rebuild one.
  virtual std::string toString() const = 0;
  virtual ~DataType() = default;

  // Types without settings (date, neighbors and node id) inherit this empty pair, so the archive
  // holds no fields for them. cereal needs the functions to exist even when there is nothing to
  // store.
  void save(ar::BinaryOutputArchive& archive) const { (void)archive; }
  void load(ar::BinaryInputArchive& archive) { (void)archive; }
};

using DataTypePtr = std::shared_ptr<DataType>;

// Column name to type, in ascending byte-wise name order; every walk over
// the columns follows it.
using ColumnDataTypes = std::map<std::string, DataTypePtr>;

// Where the metadata rows of a categorical column's values come from.
struct CategoricalMetadataConfig {
  // The arguments are taken by value and moved into the fields, so a caller that passes
  // temporaries pays for no copy of the strings or the map.
  CategoricalMetadataConfig(std::string filename, std::string key_column_name,
                            ColumnDataTypes data_types, char delimiter = ',')
      : filename(std::move(filename)),
        key_column_name(std::move(key_column_name)),
        data_types(std::move(data_types)),
        delimiter(delimiter) {}

  std::string filename;
  std::string key_column_name;
  ColumnDataTypes data_types;
  char delimiter = ',';

  void save(ar::BinaryOutputArchive& archive) const;
  void load(ar::BinaryInputArchive& archive);

 private:
  // Lets cereal reach the private default constructor. Other code has to give a filename, a key
  // column and the types, so it cannot make a half-filled config.
  friend class cereal::access;
  CategoricalMetadataConfig() = default;
};

using CategoricalMetadataConfigPtr = std::shared_ptr<CategoricalMetadataConfig>;

class CategoricalDataType final : public DataType {
 public:
  explicit CategoricalDataType(
      std::optional<char> delimiter = std::nullopt,
      CategoricalMetadataConfigPtr metadata = nullptr)
      : delimiter(delimiter), metadata(std::move(metadata)) {}

  std::string toString() const final;

  std::optional<char> delimiter;
  // Null when the column has no metadata, which is the default, so test it before use.
  CategoricalMetadataConfigPtr metadata;

  void save(ar::BinaryOutputArchive& archive) const;
  void load(ar::BinaryInputArchive& archive);
};

class NumericalDataType final : public DataType {
 public:
  explicit NumericalDataType(std::pair<double, double> range,
                             std::string granularity = "m")
      : range(range), granularity(std::move(granularity)) {}

  std::string toString() const final;

  // Archived as two separate numbers, first then second.
  std::pair<double, double> range;
  // Checked only when turned into a bin count.
  std::string granularity;

  void save(ar::BinaryOutputArchive& archive) const;
  void load(ar::BinaryInputArchive& archive);

 private:
  friend class cereal::access;
  // The zero range only fills the field until load overwrites it.
  NumericalDataType() : range(0, 0) {}
};

class TextDataType final : public DataType {
 public:
  // Also serves as the default constructor that cereal uses: the "words" tokenizer and "none"
  // encoder made then are replaced when load reads the saved ones.
  explicit TextDataType(const std::string& tokenizer = "words",
                        const std::string& contextual_encoding = "none",
                        bool lowercase = true);
  // Shares the tokenizer; text is taken as it is, not lower-cased.
  explicit TextDataType(dataset::TextTokenizerPtr tokenizer,
                        const std::string& contextual_encoding = "none");

  std::string toString() const final { return R"({"type": "text"})"; }

  // Neither this nor the encoder is null once a constructor or load has finished; both throw
  // otherwise.
  dataset::TextTokenizerPtr tokenizer;
  dataset::TextEncoderPtr encoder;
  bool lowercase;

  void save(ar::BinaryOutputArchive& archive) const;
  void load(ar::BinaryInputArchive& archive);
};

class DateDataType final : public DataType {
 public:
  std::string toString() const final { return R"({"type": "date"})"; }
};

class SequenceDataType final : public DataType {
 public:
  // Throws invalid_argument when max_length is given as 0.
  explicit SequenceDataType(char delimiter = ' ',
                            std::optional<uint32_t> max_length = std::nullopt);

  std::string toString() const final { return R"({"type": "sequence"})"; }

  char delimiter;
  // Empty when no maximum was given. Code that reads it has to handle that case, but a type fresh
  // from its constructor or from load does not hold 0.
  std::optional<uint32_t> max_length;

  void save(ar::BinaryOutputArchive& archive) const;
  void load(ar::BinaryInputArchive& archive);
};

// Has no fields: the class itself is all the information, and the archive records it through the
// registered name.
class NeighborsDataType final : public DataType {
 public:
  std::string toString() const final { return R"({"type": "neighbors"})"; }
};

class NodeIDDataType final : public DataType {
 public:
  std::string toString() const final { return R"({"type": "node id"})"; }
};

using CategoricalDataTypePtr = std::shared_ptr<CategoricalDataType>;
using NumericalDataTypePtr = std::shared_ptr<NumericalDataType>;
using TextDataTypePtr = std::shared_ptr<TextDataType>;
using DateDataTypePtr = std::shared_ptr<DateDataType>;
using SequenceDataTypePtr = std::shared_ptr<SequenceDataType>;
using NeighborsDataTypePtr = std::shared_ptr<NeighborsDataType>;
using NodeIDDataTypePtr = std::shared_ptr<NodeIDDataType>;

// Empty for an empty pointer or another kind; never throw.
CategoricalDataTypePtr asCategorical(const DataTypePtr& type);
// The concrete types are final and none derives from another, so at most one of these casts
// succeeds for a given pointer, and the order in which a caller tries them does not matter.
NumericalDataTypePtr asNumerical(const DataTypePtr& type);
TextDataTypePtr asText(const DataTypePtr& type);
DateDataTypePtr asDate(const DataTypePtr& type);
SequenceDataTypePtr asSequence(const DataTypePtr& type);
NeighborsDataTypePtr asNeighbors(const DataTypePtr& type);
NodeIDDataTypePtr asNodeID(const DataTypePtr& type);

// The binary form of a column-types map alone in a binary archive.
void writeColumnDataTypes(std::ostream& output, const ColumnDataTypes& types);
// The stream must stand at the start of what writeColumnDataTypes wrote, and a file stream should
// be opened in binary mode. The types returned are new objects, not shared with the map that was
// written.
ColumnDataTypes readColumnDataTypes(std::istream& input);

}  // namespace velmora::automl
