/*
 * Holds the checks, text forms, casts and binary forms of the column types. A column map is
 * archived as pointers to the base class, so each concrete type is registered at the end under a
 * fixed name, by which cereal finds the right load. Each save and load pair must list the same
 * fields in the same order. Loading bypasses the checks of the constructors, so the text and
 * sequence types test their fields again after reading.
 */
#include <velmora/automl/DataTypes.h>

#include <velmora/archive/BinaryArchives.h>
#include <velmora/automl/ColumnOptions.h>

#include <cereal/types/map.hpp>
#include <cereal/types/memory.hpp>
#include <cereal/types/optional.hpp>
#include <cereal/types/polymorphic.hpp>
#include <cereal/types/string.hpp>
#include <fmt/format.h>

#include <stdexcept>

namespace velmora::automl {

namespace {

// Shared by the constructor and load, so both refuse a zero length in the same words.
const char* const kSequenceZeroLength = "Sequence max_length cannot be 0.";

}  // namespace

std::string CategoricalDataType::toString() const {
  if (!delimiter) return R"({"type": "categorical"})";
  // Starting from a std::string makes + join text; adding a char to a plain literal would move the
  // pointer instead. A comma gives {"type": "categorical", "delimiter": ","}.
  return std::string(R"({"type": "categorical", "delimiter": ")") +
         *delimiter + "\"}";
}

std::string NumericalDataType::toString() const {
  // Doubled braces are fmt's way of writing a literal brace. A range of 0.5 to 2.5 with "m" gives
  // {"type": "numerical", "range": [0.5, 2.5], "granularity": "m"}.
  return fmt::format(
      R"({{"type": "numerical", "range": [{}, {}], "granularity": "{}"}})",
      range.first, range.second, granularity);
}

// The option strings are resolved into objects at once, so an unknown option throws here and not
// when the first text is processed. Inside the parentheses each name means the parameter, outside
// them the member.
TextDataType::TextDataType(const std::string& tokenizer,
                           const std::string& contextual_encoding,
                           bool lowercase)
    : tokenizer(getTextTokenizer(tokenizer)),
      encoder(getTextEncoder(contextual_encoding)),
      lowercase(lowercase) {}

TextDataType::TextDataType(dataset::TextTokenizerPtr tokenizer,
                           const std::string& contextual_encoding)
    : tokenizer(std::move(tokenizer)),
      encoder(getTextEncoder(contextual_encoding)),
      lowercase(false) {
  // this-> is needed: the bare name is the parameter, which was moved from above and is now empty,
  // so testing it would refuse every tokenizer.
  if (!this->tokenizer) {
    throw std::invalid_argument("A text column needs a tokenizer.");
  }
}

SequenceDataType::SequenceDataType(char delimiter,
                                   std::optional<uint32_t> max_length)
    : delimiter(delimiter), max_length(max_length) {
  // No value and a value of 0 are different: the first means that no maximum was given, the second
  // is refused.
  if (max_length && *max_length == 0) {
    throw std::invalid_argument(kSequenceZeroLength);
  }
}

// ------------------------------------------------------------------ casts

CategoricalDataTypePtr asCategorical(const DataTypePtr& type) {
  // The result shares ownership with the argument, so the type stays alive even if the map it came
  // from is destroyed.
  return std::dynamic_pointer_cast<CategoricalDataType>(type);
}
NumericalDataTypePtr asNumerical(const DataTypePtr& type) {
  return std::dynamic_pointer_cast<NumericalDataType>(type);
}
TextDataTypePtr asText(const DataTypePtr& type) {
  return std::dynamic_pointer_cast<TextDataType>(type);
}
DateDataTypePtr asDate(const DataTypePtr& type) {
  return std::dynamic_pointer_cast<DateDataType>(type);
}
SequenceDataTypePtr asSequence(const DataTypePtr& type) {
  return std::dynamic_pointer_cast<SequenceDataType>(type);
}
NeighborsDataTypePtr asNeighbors(const DataTypePtr& type) {
  return std::dynamic_pointer_cast<NeighborsDataType>(type);
}
NodeIDDataTypePtr asNodeID(const DataTypePtr& type) {
  return std::dynamic_pointer_cast<NodeIDDataType>(type);
}

// ----------------------------------------------------------- binary forms

void CategoricalMetadataConfig::save(ar::BinaryOutputArchive& archive) const {
  // data_types is a column map like the outer one, so its types are written through the same
  // registered names.
  archive(filename, key_column_name, data_types, delimiter);
}

void CategoricalMetadataConfig::load(ar::BinaryInputArchive& archive) {
  archive(filename, key_column_name, data_types, delimiter);
}

void CategoricalDataType::save(ar::BinaryOutputArchive& archive) const {
  // An empty delimiter and a null metadata pointer are each written as an absence mark, so both
  // come back as they were.
  archive(delimiter, metadata);
}

void CategoricalDataType::load(ar::BinaryInputArchive& archive) {
  archive(delimiter, metadata);
}

void NumericalDataType::save(ar::BinaryOutputArchive& archive) const {
  archive(range.first, range.second, granularity);
}

void NumericalDataType::load(ar::BinaryInputArchive& archive) {
  // An unknown granularity is accepted here as it is in the constructor; getNumericalGranularity
  // refuses it when the bin count is asked for.
  archive(range.first, range.second, granularity);
}

void TextDataType::save(ar::BinaryOutputArchive& archive) const {
  archive(tokenizer, encoder, lowercase);
}

void TextDataType::load(ar::BinaryInputArchive& archive) {
  archive(tokenizer, encoder, lowercase);
  // Refused here rather than at the first text it would tokenize.
  if (!tokenizer || !encoder) {
    throw std::runtime_error(
        "A saved text column type has no tokenizer or no encoder.");
  }
}

void SequenceDataType::save(ar::BinaryOutputArchive& archive) const {
  archive(delimiter, max_length);
}

void SequenceDataType::load(ar::BinaryInputArchive& archive) {
  archive(delimiter, max_length);
  // The archive writes straight into the fields, so the constructor's rule is applied again here.
  if (max_length && *max_length == 0) {
    throw std::invalid_argument(kSequenceZeroLength);
  }
}

void writeColumnDataTypes(std::ostream& output, const ColumnDataTypes& types) {
  ar::BinaryOutputArchive archive(output);
  archive(types);
}

ColumnDataTypes readColumnDataTypes(std::istream& input) {
  ar::BinaryInputArchive archive(input);
  ColumnDataTypes types;
  archive(types);
  return types;
}

}  // namespace velmora::automl

// Registers one type for saving through a DataType pointer. The name is stored in the archive, so
// changing it makes existing files unreadable; it contains "data::", which the C++ namespace does
// not, so TextDataType is stored as velmora::automl::data::TextDataType. The relation lets cereal
// convert between the base and the concrete pointer.
#define VELMORA_REGISTER_DATA_TYPE(Kind)                                  \
  CEREAL_REGISTER_TYPE_WITH_NAME(velmora::automl::Kind,                   \
                                 "velmora::automl::data::" #Kind)          \
  CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::automl::DataType,         \
                                       velmora::automl::Kind)

// These stand outside the namespace because cereal's macros open namespaces of their own. A new
// column type needs a line here too, or archiving it through a base pointer throws at run time.
VELMORA_REGISTER_DATA_TYPE(CategoricalDataType)
VELMORA_REGISTER_DATA_TYPE(NumericalDataType)
VELMORA_REGISTER_DATA_TYPE(DateDataType)
VELMORA_REGISTER_DATA_TYPE(TextDataType)
VELMORA_REGISTER_DATA_TYPE(SequenceDataType)
VELMORA_REGISTER_DATA_TYPE(NeighborsDataType)
VELMORA_REGISTER_DATA_TYPE(NodeIDDataType)
