/*
 * Turns a text column into feature ids below dim: either the ids as encoded, repeats included, or
 * distinct ids with their counts in a second column. apply does this for the whole table, while
 * buildExplanationMap repeats the same steps for one row, so a change to the steps in one has to
 * be made in the other. The settings travel both as an archive tree and as a cereal byte form.
 */
#include <velmora/data/transformations/TextTokenizer.h>

#include <velmora/archive/BinaryArchives.h>
#include <velmora/data/transformations/SettingChecks.h>
#include <velmora/data/transformations/TextFeatures.h>
#include <velmora/dataset/TokenEncoding.h>
#include <velmora/text/StringManipulation.h>
#include <velmora/utils/QuotedText.h>

#include <cereal/types/memory.hpp>
#include <cereal/types/optional.hpp>
#include <cereal/types/polymorphic.hpp>
#include <cereal/types/string.hpp>

#include <vector>

namespace velmora::data {

TextTokenizer::TextTokenizer(std::string input_column,
                             std::string output_indices,
                             std::optional<std::string> output_values,
                             dataset::TextTokenizerPtr tokenizer,
                             dataset::TextEncoderPtr encoder, bool lowercase,
                             uint64_t dim)
    : _input_column(std::move(input_column)),
      _output_indices(std::move(output_indices)),
      _output_values(std::move(output_values)),
      _tokenizer(std::move(tokenizer)),
      _encoder(std::move(encoder)),
      _lowercase(lowercase),
      _dim(dim) {
  checkSettings();
}

TextTokenizer::TextTokenizer(const ar::Archive& archive)
    : _input_column(archive.getAs<std::string>("input_column")),
      _output_indices(archive.getAs<std::string>("output_indices")),
      _output_values(archive.getOpt<std::string>("output_values")),
      _tokenizer(dataset::TextTokenizer::fromArchive(*archive.get("tokenizer"))),
      _encoder(dataset::TextEncoder::fromArchive(*archive.get("encoder"))),
      _lowercase(archive.getAs<bool>("lowercase")),
      _dim(archive.getAs<uint64_t>("dim")) {
  checkSettings();
}

// _dim is held in 64 bits but cast to uint32_t and used as a divisor, so this check has to run on
// every way in: both constructors and load.
void TextTokenizer::checkSettings() const {
  text_features::checkParts(_tokenizer, _encoder);
  checkDivisor32(_dim, "dim");
}

ColumnMap TextTokenizer::apply(ColumnMap columns, State& /*state*/) const {
  auto input = columns.getValueColumn<std::string>(_input_column);
  const size_t n = input->numRows();
  std::vector<std::vector<uint32_t>> indices(n);
  // Stays empty when no counts are asked for; the callback then returns before it would index
  // values.
  std::vector<std::vector<float>> values(_output_values ? n : 0);

  // Rows run in parallel without a lock because each one writes just its own slot i, in vectors
  // sized beforehand.
  text_features::forEachEncodedRow(
      *input, *_tokenizer, *_encoder, _lowercase, static_cast<uint32_t>(_dim),
      [&](size_t i, std::vector<uint32_t> ids) {
        if (!_output_values) {
          indices[i] = std::move(ids);
          return;
        }
        // For ids 7, 3, 7 the row holds 7 and 3 once each, with 2 and 1 at the matching positions
        // of values. The two pushes must stay paired, or counts would drift from their ids.
        dataset::token_encoding::forEachRepeatedIndex(
            ids, [&](uint32_t id, float count) {
              indices[i].push_back(id);
              values[i].push_back(count);
            });
      });

  columns.setColumn(_output_indices,
                    TokenArrayColumn::make(std::move(indices), _dim));
  if (_output_values) {
    columns.setColumn(*_output_values,
                      DecimalArrayColumn::make(std::move(values), std::nullopt));
  }
  return columns;
}

void TextTokenizer::traceColumns(ColumnTrace& trace) const {
  trace.read(*this, _input_column);
  // Has to name the same columns and the same bound as the setColumn calls in apply, as a saved
  // chain is checked from this alone.
  trace.write(*this, _output_indices, _dim);
  if (_output_values) {
    trace.write(*this, *_output_values, std::nullopt);
  }
}

void TextTokenizer::buildExplanationMap(const ColumnMap& input,
                                        State& /*state*/,
                                        ExplanationMap& explanations) const {
  const std::string& original =
      input.getValueColumn<std::string>(_input_column)->value(0);
  // The tokens come from the lower-cased text, so getResponsibleWord must get that same text;
  // explainKey gets the original, which is the value the input column holds.
  const std::string text = _lowercase ? text::lowerAscii(original) : original;
  const auto tokens = _tokenizer->tokenize(text);
  auto ids = _encoder->encode(tokens);
  dataset::token_encoding::mod(ids, static_cast<uint32_t>(_dim));
  for (uint32_t id : ids) {
    uint32_t token = _encoder->explain(tokens, id, static_cast<uint32_t>(_dim));
    std::string word = _tokenizer->getResponsibleWord(text, token);
    explanations.store(_output_indices, id,
                       "word " + quotedText(word) + " from " +
                           explanations.explainKey(_input_column, original));
  }
}

ar::ConstArchivePtr TextTokenizer::toArchive() const {
  auto map = ar::Map::make();
  map->set("type", ar::value<std::string>("text_tokenizer"));
  map->set("input_column", ar::value(_input_column));
  map->set("output_indices", ar::value(_output_indices));
  // The key is left out when no counts are wanted, and the archive constructor reads it back as
  // optional.
  if (_output_values) {
    map->set("output_values", ar::value(*_output_values));
  }
  map->set("tokenizer", _tokenizer->toArchive());
  map->set("encoder", _encoder->toArchive());
  map->set("lowercase", ar::value(_lowercase));
  map->set("dim", ar::value(_dim));
  return map;
}

void TextTokenizer::save(ar::BinaryOutputArchive& archive) const {
  // A flag byte that older files carry and nothing reads.
  const bool unused_flag = false;
  // Values are stored by position without names, so the flag has to keep its place between
  // _lowercase and _dim both here and in load.
  archive(_input_column,
          _output_indices, _output_values, _tokenizer, _encoder, _lowercase,
          unused_flag, _dim);
}

void TextTokenizer::load(ar::BinaryInputArchive& archive) {
  bool unused_flag = false;
  archive(_input_column,
          _output_indices, _output_values, _tokenizer, _encoder, _lowercase,
          unused_flag, _dim);
  // The default constructor that cereal uses leaves null parts and a zero _dim, so the values read
  // are checked here.
  checkSettings();
}

}  // namespace velmora::data

// The name string is written into files that hold this class through a base pointer, so changing
// it would make those files unreadable.
CEREAL_REGISTER_TYPE_WITH_NAME(velmora::data::TextTokenizer,
                               "velmora::data::TextTokenizer")
CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::data::Transformation,
                                     velmora::data::TextTokenizer)
