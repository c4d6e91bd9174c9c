/*
 * Turns one token from each input column into a row of hashed pair ids. Column names become salts,
 * each token is hashed under its column's salt, and the hashes are combined pairwise and reduced
 * below the range. The constructors and loading through serialize check the range first, because
 * the reduction depends on it. The explanation code relies on the order of the ids within a row.
 */
#include <velmora/data/transformations/CrossColumnPairgrams.h>

#include <velmora/archive/BinaryArchives.h>
#include <velmora/data/transformations/RowLoop.h>
#include <velmora/dataset/TokenEncoding.h>
#include <velmora/hashing/MurmurHash.h>

#include <cereal/types/polymorphic.hpp>
#include <cereal/types/string.hpp>
#include <cereal/types/vector.hpp>
#include <stdexcept>

namespace velmora::data {

namespace {

void checkHashRange(uint64_t hash_range) {
  // Ids are reduced on 32 bits: 0 would divide by zero, and wider ranges
  // would alias ids that the column's dimension calls distinct.
  if (hash_range == 0 || hash_range > 0xFFFFFFFFu) {
    throw std::invalid_argument(
        "CrossColumnPairgrams: hash_range must be between 1 and 4294967295, "
        "found " +
        std::to_string(hash_range) + ".");
  }
}

// The token's four bytes, little-endian, hashed under the column's salt.
uint32_t hashToken(uint32_t token, uint32_t salt) {
  // Shifts fix the byte order whatever the host's own is: 0x01020304 gives the bytes 4, 3, 2, 1.
  const unsigned char bytes[4] = {static_cast<unsigned char>(token),
                                  static_cast<unsigned char>(token >> 8),
                                  static_cast<unsigned char>(token >> 16),
                                  static_cast<unsigned char>(token >> 24)};
  return hashing::MurmurHash(reinterpret_cast<const char*>(bytes), 4, salt);
}

}  // namespace

CrossColumnPairgrams::CrossColumnPairgrams(
    std::vector<std::string> input_columns, std::string output_column,
    uint64_t hash_range)
    : _inputs(std::move(input_columns)),
      _output(std::move(output_column)),
      _hashRange(hash_range) {
  checkHashRange(_hashRange);
}

CrossColumnPairgrams::CrossColumnPairgrams(const ar::Archive& archive)
    : CrossColumnPairgrams(
          archive.getAs<std::vector<std::string>>("input_columns"),
          archive.getAs<std::string>("output_column"),
          archive.getAs<uint64_t>("hash_range")) {}

ColumnMap CrossColumnPairgrams::apply(ColumnMap columns,
                                      State& /*state*/) const {
  std::vector<ValueColumnBasePtr<uint32_t>> inputs;
  std::vector<uint32_t> salts;
  inputs.reserve(_inputs.size());
  salts.reserve(_inputs.size());
  for (const auto& name : _inputs) {
    // Salts and columns are filled side by side, so index c means the same column in both. A salt
    // comes from the name alone, so renaming a column changes its ids.
    salts.push_back(dataset::token_encoding::hashToken(name));
    inputs.push_back(columns.getValueColumn<uint32_t>(name));
  }

  // Fits without loss, as checkHashRange rejects wider values.
  const uint32_t range = static_cast<uint32_t>(_hashRange);
  const size_t n = columns.numRows();
  const uint32_t num_columns = static_cast<uint32_t>(inputs.size());
  std::vector<std::vector<uint32_t>> rows(n);
  forEachRow(n, [&](size_t r) {
    // Few columns: the hashed tokens live on the stack when they fit.
    uint32_t local[16];
    std::vector<uint32_t> wide;
    uint32_t* hashes = local;
    // From 17 columns on, a heap buffer is used. It must outlive the pairgrams call, so it is
    // declared outside this branch.
    if (num_columns > 16) {
      wide.resize(num_columns);
      hashes = wide.data();
    }
    for (uint32_t c = 0; c < num_columns; c++) {
      hashes[c] = hashToken(inputs[c]->value(r), salts[c]);
    }
    rows[r] = dataset::token_encoding::pairgrams(hashes, num_columns);
    dataset::token_encoding::mod(rows[r], range);
  });

  columns.setColumn(_output,
                    ArrayColumn<uint32_t>::make(std::move(rows), _hashRange));
  return columns;
}

void CrossColumnPairgrams::traceColumns(ColumnTrace& trace) const {
  for (const auto& name : _inputs) {
    trace.read(*this, name);
  }
  trace.write(*this, _output, _hashRange);
}

// Explains row 0 by running apply on a copy and matching the ids to column pairs by position. The
// loops must walk the pairs in the order pairgrams emits them: for three columns (0,0), (1,0),
// (1,1), (2,0), (2,1), (2,2). A different order would attach texts to the wrong ids without an
// error.
void CrossColumnPairgrams::buildExplanationMap(
    const ColumnMap& input, State& state, ExplanationMap& explanations) const {
  std::vector<uint32_t> tokens;
  for (const auto& name : _inputs) {
    tokens.push_back(input.getValueColumn<uint32_t>(name)->value(0));
  }
  ColumnMap output = apply(input, state);
  auto ids = output.getArrayColumn<uint32_t>(_output)->row(0);

  size_t k = 0;
  for (size_t i = 0; i < _inputs.size(); i++) {
    for (size_t j = 0; j <= i; j++) {
      const std::string& later = explanations.explain(_inputs[i], tokens[i]);
      const std::string& earlier = explanations.explain(_inputs[j], tokens[j]);
      // A column paired with itself keeps its plain text; a true pair names the earlier column
      // first.
      std::string text = i == j ? later : earlier + " and " + later;
      explanations.store(_output, ids.at(k++), std::move(text));
    }
  }
}

ar::ConstArchivePtr CrossColumnPairgrams::toArchive() const {
  auto map = ar::Map::make();
  map->set("type", ar::value(std::string("cross_column_pairgrams")));
  map->set("input_columns", ar::value(_inputs));
  map->set("output_column", ar::value(_output));
  map->set("hash_range", ar::value(_hashRange));
  return map;
}

template <class Archive>
void CrossColumnPairgrams::serialize(Archive& archive) {
  // The field order is the binary layout, so reordering it breaks loading of saved data.
  archive(_inputs, _output, _hashRange);
  // Loading fills an object whose range starts at 0 and bypasses the checking constructors, so the
  // check is repeated here.
  if constexpr (ar::kIsInputArchive<Archive>) {
    checkHashRange(_hashRange);
  }
}

}  // namespace velmora::data

// The string is the type tag cereal stores with polymorphic pointers, so it has to stay the same
// for saved objects to load.
CEREAL_REGISTER_TYPE_WITH_NAME(velmora::data::CrossColumnPairgrams,
                               "velmora::data::CrossColumnPairgrams")
CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::data::Transformation,
                                     velmora::data::CrossColumnPairgrams)
