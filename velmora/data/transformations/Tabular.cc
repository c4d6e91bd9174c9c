/*
 * Turns each row of a table into tokens, one per configured column: a number becomes its bin
 * combined with the column's salt, a category becomes its hash seeded with that salt. apply
 * collects the tokens of a row, numerical columns first, and can replace them by their pairs.
 * buildExplanationMap computes the same tokens again through the same token methods, so the two
 * must change together. Bin sizes and salts are archived as they are and not derived again on
 * loading, which keeps tokens the same across a round trip.
 */
#include <velmora/data/transformations/Tabular.h>

#include <velmora/archive/BinaryArchives.h>
#include <velmora/dataset/NumberParsing.h>
#include <velmora/data/transformations/Binning.h>
#include <velmora/data/transformations/RowLoop.h>
#include <velmora/data/transformations/SettingChecks.h>
#include <velmora/dataset/TokenEncoding.h>
#include <velmora/hashing/MurmurHash.h>
#include <velmora/utils/QuotedText.h>

#include <cereal/types/polymorphic.hpp>
#include <cereal/types/string.hpp>
#include <cereal/types/vector.hpp>

#include <stdexcept>
#include <string>
#include <utility>

namespace velmora::data {

namespace {

// Seed for hashing column names into salts. Another value changes the tokens of newly built
// columns, while archived ones keep the salt stored with them.
constexpr uint32_t kColumnSaltSeed = 341;

uint32_t hashOf(const std::string& text, uint32_t seed) {
  return hashing::MurmurHash(text.data(), static_cast<uint32_t>(text.size()),
                             seed);
}

}  // namespace

// With min 0, max 10 and 5 bins, binsize is 2. The salt is taken from this->name because the
// parameter of that name has already been moved from; this relies on name being declared before
// salt in the struct.
NumericalColumn::NumericalColumn(std::string name, float min, float max,
                                 uint32_t num_bins)
    : name(std::move(name)),
      min(min),
      max(max),
      binsize((max - min) / static_cast<float>(num_bins)),
      num_bins(num_bins),
      salt(hashOf(this->name, kColumnSaltSeed)) {}

uint32_t NumericalColumn::token(const std::string& value) const {
  float v = 0.0f;
  // Only a refused cell throws, with the column's name in the error. For other outcomes v is used
  // as the reader left it, starting from 0.
  if (dataset::numbers::readNumberCell(value, v) ==
      dataset::numbers::NumberCell::kRefused) {
    throw dataset::numbers::invalidNumber(value, name);
  }
  uint32_t bin;
  // Values outside the range fall into the outer bins: for 0 to 10 in 5 bins, -4 gives bin 0 and
  // 10 gives bin 4, while 3.5 passes 3.5 / 2 = 1.75 to binIndex. Testing the bounds first also
  // means that a column with min equal to max, whose binsize is 0, does not divide a number by it.
  if (v <= min) {
    bin = 0;
  } else if (v >= max) {
    bin = num_bins - 1;
  } else {
    bin = binIndex((v - min) / binsize);
  }
  // Bin numbers start at 0 in each column, so the salt is what tells bin 2 of one column from bin
  // 2 of another.
  return hashing::combineHashes(bin, salt);
}

CategoricalColumn::CategoricalColumn(std::string name)
    : name(std::move(name)), salt(hashOf(this->name, kColumnSaltSeed)) {}

uint32_t CategoricalColumn::token(const std::string& value) const {
  // The salt as seed lets the same text in two columns give different tokens.
  return hashOf(value, salt);
}

Tabular::Tabular(std::vector<NumericalColumn> numerical_columns,
                 std::vector<CategoricalColumn> categorical_columns,
                 std::string output_column, bool cross_column_pairgrams)
    : _numerical_columns(std::move(numerical_columns)),
      _categorical_columns(std::move(categorical_columns)),
      _output_column(std::move(output_column)),
      _cross_column_pairgrams(cross_column_pairgrams) {}

Tabular::Tabular(const ar::Archive& archive) {
  for (const auto& spec : archive.get("numerical_columns")->list()) {
    // Uses the constructor that takes binsize and salt as stored. The shorter one would compute
    // both anew from the range and the name.
    _numerical_columns.emplace_back(
        spec->getAs<std::string>("name"), spec->getAs<float>("min"),
        spec->getAs<float>("max"), spec->getAs<float>("binsize"),
        archiveU32(*spec, "num_bins"), archiveU32(*spec, "salt"));
  }
  for (const auto& spec : archive.get("categorical_columns")->list()) {
    _categorical_columns.emplace_back(spec->getAs<std::string>("name"),
                                      archiveU32(*spec, "salt"));
  }
  _output_column = archive.getAs<std::string>("output_column");
  _cross_column_pairgrams = archive.getAs<bool>("cross_column_pairgrams");
}

ColumnMap Tabular::apply(ColumnMap columns, State& /*state*/) const {
  // Columns are looked up once, before the parallel loop. Numerical ones are fetched as strings
  // too, since token does the parsing.
  std::vector<ValueColumnBasePtr<std::string>> numerical;
  numerical.reserve(_numerical_columns.size());
  for (const auto& spec : _numerical_columns) {
    numerical.push_back(columns.getValueColumn<std::string>(spec.name));
  }
  std::vector<ValueColumnBasePtr<std::string>> categorical;
  categorical.reserve(_categorical_columns.size());
  for (const auto& spec : _categorical_columns) {
    categorical.push_back(columns.getValueColumn<std::string>(spec.name));
  }

  // The count comes from the table and not from an input, as either list of columns may be empty.
  const size_t n = columns.numRows();
  std::vector<std::vector<uint32_t>> rows(n);
  forEachRow(n, [&](size_t r) {
    // The order, numerical before categorical and each in configured order, is the one
    // buildExplanationMap uses to form its pairs.
    std::vector<uint32_t> tokens;
    tokens.reserve(_numerical_columns.size() + _categorical_columns.size());
    for (size_t c = 0; c < numerical.size(); c++) {
      tokens.push_back(_numerical_columns[c].token(numerical[c]->value(r)));
    }
    for (size_t c = 0; c < categorical.size(); c++) {
      tokens.push_back(
          _categorical_columns[c].token(categorical[c]->value(r)));
    }
    if (_cross_column_pairgrams) {
      tokens = dataset::token_encoding::pairgrams(
          tokens.data(), static_cast<uint32_t>(tokens.size()));
    }
    // Each row writes only its own slot, so the threads need no lock.
    rows[r] = std::move(tokens);
  });
  columns.setColumn(_output_column,
                    TokenArrayColumn::make(std::move(rows), std::nullopt));
  return columns;
}

void Tabular::traceColumns(ColumnTrace& trace) const {
  for (const auto& spec : _numerical_columns) {
    trace.read(*this, spec.name);
  }
  for (const auto& spec : _categorical_columns) {
    trace.read(*this, spec.name);
  }
  trace.write(*this, _output_column, std::nullopt);
}

// Explains row 0 only. A number that token refuses throws here just as it does in apply.
void Tabular::buildExplanationMap(const ColumnMap& input, State& /*state*/,
                                  ExplanationMap& explanations) const {
  std::vector<std::pair<uint32_t, std::string>> explained;
  for (const auto& spec : _numerical_columns) {
    const std::string& value =
        input.getValueColumn<std::string>(spec.name)->value(0);
    explained.emplace_back(spec.token(value),
                           "decimal " + value + " from " +
                               explanations.explainKey(spec.name, value));
  }
  for (const auto& spec : _categorical_columns) {
    const std::string& value =
        input.getValueColumn<std::string>(spec.name)->value(0);
    explained.emplace_back(spec.token(value),
                           "category " + quotedText(value) + " from " +
                               explanations.explainKey(spec.name, value));
  }
  if (!_cross_column_pairgrams) {
    // Each text is stored once here and can be moved; the pairs below use a text several times and
    // must copy it.
    for (auto& [token, text] : explained) {
      explanations.store(_output_column, token, std::move(text));
    }
    return;
  }
  // Visits each pair once, the earlier column first, and also each token with itself. Three
  // columns A, B and C give six entries: AA, AB, BB, AC, BC and CC. A token paired with itself
  // gets the plain text of its column instead of "x and x".
  for (size_t i = 0; i < explained.size(); i++) {
    for (size_t j = 0; j <= i; j++) {
      uint32_t token =
          hashing::combineHashes(explained[j].first, explained[i].first);
      explanations.store(_output_column, token,
                         j == i ? explained[i].second
                                : explained[j].second + " and " +
                                      explained[i].second);
    }
  }
}

ar::ConstArchivePtr Tabular::toArchive() const {
  auto numerical = ar::List::make();
  for (const auto& spec : _numerical_columns) {
    auto map = ar::Map::make();
    map->set("name", ar::value(spec.name));
    map->set("min", ar::value(spec.min));
    map->set("max", ar::value(spec.max));
    map->set("binsize", ar::value(spec.binsize));
    // Widened to 64 bits for the archive; the constructor reads num_bins and salt back through
    // archiveU32.
    map->set("num_bins", ar::value<uint64_t>(spec.num_bins));
    map->set("salt", ar::value<uint64_t>(spec.salt));
    numerical->append(map);
  }
  auto categorical = ar::List::make();
  for (const auto& spec : _categorical_columns) {
    auto map = ar::Map::make();
    map->set("name", ar::value(spec.name));
    map->set("salt", ar::value<uint64_t>(spec.salt));
    categorical->append(map);
  }
  auto map = ar::Map::make();
  map->set("type", ar::value<std::string>("tabular"));
  map->set("numerical_columns", numerical);
  map->set("categorical_columns", categorical);
  map->set("output_column", ar::value(_output_column));
  map->set("cross_column_pairgrams", ar::value(_cross_column_pairgrams));
  return map;
}

// The order of the fields is the binary layout and must be the same in load. The column structs
// write themselves through their serialize templates.
void Tabular::save(ar::BinaryOutputArchive& archive) const {
  archive(_numerical_columns,
          _categorical_columns, _output_column, _cross_column_pairgrams);
}

void Tabular::load(ar::BinaryInputArchive& archive) {
  archive(_numerical_columns,
          _categorical_columns, _output_column, _cross_column_pairgrams);
}

}  // namespace velmora::data

// The name is written with objects saved through a Transformation pointer and looked up on
// loading, so it has to stay as it is for existing archives to load.
CEREAL_REGISTER_TYPE_WITH_NAME(velmora::data::Tabular,
                               "velmora::data::Tabular")
CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::data::Transformation,
                                     velmora::data::Tabular)
