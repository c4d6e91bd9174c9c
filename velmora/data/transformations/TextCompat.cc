/*
 * Turns a text column into two parallel array columns: hashed feature indices and how often each
 * feature occurs in the row. The tokenizer and the encoder produce the ids of a row, repeated ids
 * are folded into one entry with a count, and each id is salted and reduced modulo the hash range.
 * The constructors and load all end in checkSettings, so that apply can use the parts and divide
 * without checking again.
 */
#include <velmora/data/transformations/TextCompat.h>

#include <velmora/archive/BinaryArchives.h>
#include <velmora/data/transformations/SettingChecks.h>
#include <velmora/data/transformations/TextFeatures.h>
#include <velmora/dataset/TokenEncoding.h>
#include <velmora/hashing/HashUtils.h>
#include <velmora/utils/ParameterCheck.h>

#include <cereal/types/memory.hpp>
#include <cereal/types/polymorphic.hpp>
#include <cereal/types/string.hpp>

#include <vector>

namespace velmora::data {

namespace {

// The older hashed feature vector salts a row's first block with 1.
constexpr uint32_t kFirstBlockSalt = 1;

}  // namespace

TextCompat::TextCompat(std::string input_column, std::string output_indices,
                       std::string output_values,
                       dataset::TextTokenizerPtr tokenizer,
                       dataset::TextEncoderPtr encoder, bool lowercase,
                       uint64_t encoding_dim, uint64_t hash_range)
    : _input_column(std::move(input_column)),
      _output_indices(std::move(output_indices)),
      _output_values(std::move(output_values)),
      _tokenizer(std::move(tokenizer)),
      _encoder(std::move(encoder)),
      _lowercase(lowercase),
      _encoding_dim(encoding_dim),
      _hash_range(hash_range) {
  // Runs in the body because it looks at the members, which the initialisers above have filled
  // from moved arguments.
  checkSettings();
}

TextCompat::TextCompat(const ar::Archive& archive)
    : _input_column(archive.getAs<std::string>("input_column")),
      _output_indices(archive.getAs<std::string>("output_indices")),
      _output_values(archive.getAs<std::string>("output_values")),
      _tokenizer(dataset::TextTokenizer::fromArchive(*archive.get("tokenizer"))),
      _encoder(dataset::TextEncoder::fromArchive(*archive.get("encoder"))),
      _lowercase(archive.getAs<bool>("lowercase")),
      _encoding_dim(archive.getAs<uint64_t>("encoding_dim")),
      _hash_range(archive.getAs<uint64_t>("hash_range")) {
  checkSettings();
}

// apply dereferences both parts, narrows encoding_dim to 32 bits and takes a remainder by
// hash_range, so these settings must be checked before any row is processed.
void TextCompat::checkSettings() const {
  text_features::checkParts(_tokenizer, _encoder);
  checkDivisor32(_encoding_dim, "encoding_dim");
  checkPositive(_hash_range, "hash_range");
}

ColumnMap TextCompat::apply(ColumnMap columns, State& /*state*/) const {
  auto input = columns.getValueColumn<std::string>(_input_column);
  const size_t n = input->numRows();
  std::vector<std::vector<uint32_t>> indices(n);
  std::vector<std::vector<float>> values(n);

  text_features::forEachEncodedRow(
      *input, *_tokenizer, *_encoder, _lowercase,
      static_cast<uint32_t>(_encoding_dim),
      [&](size_t i, std::vector<uint32_t> ids) {
        dataset::token_encoding::forEachRepeatedIndex(
            ids, [&](uint32_t id, float count) {
              // Index and count are pushed together, so entry j of one column belongs to entry j
              // of the other. With a hash range of 1000, a combined hash of 123456 gives index
              // 456. Two ids that land on the same index stay separate entries; their counts are
              // not added here.
              indices[i].push_back(static_cast<uint32_t>(
                  hashing::combineHashes(id, kFirstBlockSalt) % _hash_range));
              values[i].push_back(count);
            });
      });

  // Indices lie below the hash range, which is therefore their dimension. The counts have none,
  // and traceColumns declares the same for both.
  columns.setColumn(_output_indices,
                    TokenArrayColumn::make(std::move(indices), _hash_range));
  columns.setColumn(_output_values,
                    DecimalArrayColumn::make(std::move(values), std::nullopt));
  return columns;
}

void TextCompat::traceColumns(ColumnTrace& trace) const {
  trace.read(*this, _input_column);
  trace.write(*this, _output_indices, _hash_range);
  trace.write(*this, _output_values, std::nullopt);
}

// The keys are those the archive constructor reads, and unlike the optional settings of some
// transformations all of them are written each time.
ar::ConstArchivePtr TextCompat::toArchive() const {
  auto map = ar::Map::make();
  map->set("type", ar::value<std::string>("text_compat"));
  map->set("input_column", ar::value(_input_column));
  map->set("output_indices", ar::value(_output_indices));
  map->set("output_values", ar::value(_output_values));
  map->set("tokenizer", _tokenizer->toArchive());
  map->set("encoder", _encoder->toArchive());
  map->set("lowercase", ar::value(_lowercase));
  map->set("encoding_dim", ar::value(_encoding_dim));
  map->set("hash_range", ar::value(_hash_range));
  return map;
}

// The order of the fields is the binary layout and must be the same in load. Both parts are
// written through their pointers.
void TextCompat::save(ar::BinaryOutputArchive& archive) const {
  archive(_input_column,
          _output_indices, _output_values, _tokenizer, _encoder, _lowercase,
          _encoding_dim, _hash_range);
}

void TextCompat::load(ar::BinaryInputArchive& archive) {
  archive(_input_column,
          _output_indices, _output_values, _tokenizer, _encoder, _lowercase,
          _encoding_dim, _hash_range);
  // Loading fills an object made by the default constructor, which checks nothing, so the check
  // has to follow here.
  checkSettings();
}

}  // namespace velmora::data

// Saved objects carry this name and are found by it when loaded through a Transformation pointer,
// so it must not change while such archives are in use.
CEREAL_REGISTER_TYPE_WITH_NAME(velmora::data::TextCompat,
                               "velmora::data::TextCompat")
CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::data::Transformation,
                                     velmora::data::TextCompat)
