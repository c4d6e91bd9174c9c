/*
 * Turns the non-empty cells of a table row into salted 32-bit tokens, one per column, and writes
 * them as counted sparse features. Numeric cells become a bin number and categorical ones a text
 * hash before the column's salt is mixed in. The tokens, or their pairs, are reduced to the output
 * range only at the end. Explaining an index recomputes the tokens with their columns and searches
 * for the feature that reduces to it. The salts are saved with the columns, so a loaded block
 * hashes as the saved one did.
 */
#include <velmora/dataset/blocks/TabularHashFeatures.h>

#include <velmora/archive/BinaryArchives.h>
#include <velmora/dataset/ColumnarInput.h>
#include <velmora/dataset/NumberParsing.h>
#include <velmora/dataset/SegmentedFeatureVector.h>
#include <velmora/dataset/TokenEncoding.h>
#include <velmora/utils/Random.h>

#include <cereal/types/optional.hpp>
#include <cereal/types/polymorphic.hpp>
#include <cereal/types/utility.hpp>

#include <cmath>
#include <limits>
#include <stdexcept>

namespace velmora::dataset {

namespace {

// Means that no column was found; it cannot be a position in the column list.
constexpr size_t kNoColumn = std::numeric_limits<size_t>::max();

// Two identifiers match when they carry the same parts with equal values. A name or number is read
// only after both sides are known to have one.
bool sameColumn(const ColumnIdentifier& a, const ColumnIdentifier& b) {
  return a.hasName() == b.hasName() && a.hasNumber() == b.hasNumber() &&
         (!a.hasName() || a.name() == b.name()) &&
         (!a.hasNumber() || a.number() == b.number());
}

}  // namespace

TabularColumnSpec TabularColumnSpec::numeric(ColumnIdentifier identifier,
                                             double min, double max,
                                             uint32_t num_bins) {
  TabularColumnSpec spec;
  spec.identifier = std::move(identifier);
  spec.type = TabularColumnType::Numeric;
  spec.range = {min, max};
  spec.num_bins = num_bins;
  // A range of 0 to 10 with 5 bins gives a width of 2. A bin count of 0 is refused later by
  // checkUsable, when a block is built from the spec.
  spec.bin_size = (max - min) / num_bins;
  return spec;
}

TabularColumnSpec TabularColumnSpec::categorical(ColumnIdentifier identifier) {
  TabularColumnSpec spec;
  spec.identifier = std::move(identifier);
  spec.type = TabularColumnType::Categorical;
  return spec;
}

void TabularColumnSpec::save(ar::BinaryOutputArchive& archive) const {
  archive(identifier, static_cast<int32_t>(type), range, num_bins, bin_size);
}

void TabularColumnSpec::load(ar::BinaryInputArchive& archive) {
  int32_t stored_type = 0;
  archive(identifier, stored_type, range, num_bins, bin_size);
  // The stored number is cast unchecked; one outside the enum makes tokens throw at the column's
  // first non-empty cell.
  type = static_cast<TabularColumnType>(stored_type);
}

TabularHashFeatures::TabularHashFeatures(
    const std::vector<TabularColumnSpec>& columns, uint32_t output_range,
    bool with_pairgrams)
    : _output_range(output_range), _with_pairgrams(with_pairgrams) {
  // Salts are drawn in column order, so moving a column in the list changes its salt and with it
  // its features.
  Mt19937 salts(kSaltSeed);
  _columns.reserve(columns.size());
  for (const auto& spec : columns) {
    _columns.push_back({spec, salts()});
  }
  checkUsable();
}

void TabularHashFeatures::checkUsable() const {
  if (_output_range == 0) {
    throw std::invalid_argument(
        "TabularHashFeatures needs an output_range greater than 0.");
  }
  for (size_t i = 0; i < _columns.size(); i++) {
    const auto& spec = _columns[i].spec;
    if (spec.type != TabularColumnType::Numeric) {
      continue;
    }
    // numericBin dereferences all three without a test, so their presence is settled here.
    if (!spec.range || !spec.num_bins || !spec.bin_size) {
      throw std::invalid_argument(
          "Numeric column " + std::to_string(i) +
          " of TabularHashFeatures needs a range, a bin count and a bin "
          "width.");
    }
    if (*spec.num_bins == 0) {
      throw std::invalid_argument("Numeric column " + std::to_string(i) +
                                  " of TabularHashFeatures needs at least "
                                  "one bin.");
    }
  }
}

// The pointers lead into _columns and become invalid when that vector is refilled, as load does.
std::vector<ColumnIdentifier*> TabularHashFeatures::columnIdentifiers() {
  std::vector<ColumnIdentifier*> identifiers;
  identifiers.reserve(_columns.size());
  for (auto& column : _columns) {
    identifiers.push_back(&column.spec.identifier);
  }
  return identifiers;
}

std::optional<uint32_t> TabularHashFeatures::numericBin(
    const std::string& text, const TabularColumnSpec& spec) {
  double value;
  const auto cell = numbers::readNumberCell(text, value);
  if (cell == numbers::NumberCell::kRefused) {
    throw numbers::invalidNumber(text, spec.identifier.displayName());
  }
  if (cell == numbers::NumberCell::kMissing) {
    return std::nullopt;
  }
  const auto [min, max] = *spec.range;
  // Values outside the range are settled before the division: below it they take bin 0, from its
  // upper end on the last bin.
  if (value < min) {
    return 0;
  }
  if (value >= max) {
    return *spec.num_bins - 1;
  }
  // A stored width of 0 cannot divide; values inside the range then share bin 0.
  if (*spec.bin_size == 0) {
    return 0;
  }
  // Rounded, halves away from zero; saturates where a range or width makes
  // the quotient leave 32 bits (or not a number). Below 2^32 the fraction
  // q - trunc(q) is exact, so comparing it with 0.5 rounds exactly.
  double quotient = (value - min) / *spec.bin_size;
  // Written as a negation so that NaN, for which every comparison is false, also ends here.
  if (!(quotient >= 0)) {
    return 0;
  }
  if (quotient >= 4294967295.0) {
    return std::numeric_limits<uint32_t>::max();
  }
  auto bin = static_cast<uint32_t>(quotient);
  // With a minimum of 0 and a width of 2, the value 2.9 gives 1.45 and bin 1, while 3.0 gives 1.5
  // and bin 2.
  return quotient - bin >= 0.5 ? bin + 1 : bin;
}

void TabularHashFeatures::tokens(ColumnarInputSample& row,
                                 std::vector<uint32_t>& out,
                                 std::vector<size_t>* from) const {
  for (size_t c = 0; c < _columns.size(); c++) {
    const auto& column = _columns[c];
    std::string text = row.column(column.spec.identifier);
    if (text.empty()) {
      continue;
    }
    uint32_t base;
    switch (column.spec.type) {
      case TabularColumnType::Categorical:
        base = token_encoding::hashToken(text);
        break;
      case TabularColumnType::Numeric: {
        // A missing value (NaN) writes nothing, as an empty cell.
        auto bin = numericBin(text, column.spec);
        if (!bin) {
          // Inside the switch this continues the column loop, so neither a token nor its column is
          // recorded.
          continue;
        }
        base = *bin;
        break;
      }
      default:
        throw std::invalid_argument(
            "Column type was expected to be numeric or categorical.");
    }
    // The salt keeps bin 3 of one column apart from bin 3 of another.
    out.push_back(token_encoding::combineHashes(base, column.salt));
    if (from) {
      // Pushed in step with the token, so both lists have the same length and order.
      from->push_back(c);
    }
  }
}

void TabularHashFeatures::buildSegment(ColumnarInputSample& row,
                                       SegmentedFeatureVector& vector) {
  std::vector<uint32_t> indices;
  indices.reserve(_columns.size());
  tokens(row, indices, nullptr);
  if (_with_pairgrams) {
    indices = token_encoding::pairgrams(indices.data(),
                                        static_cast<uint32_t>(indices.size()));
  }
  // Reduced after pairing, so pairs are built from full 32-bit tokens; explainIndex reduces at the
  // same point.
  token_encoding::mod(indices, _output_range);
  vector.reserveFeatures(static_cast<uint32_t>(indices.size()));
  token_encoding::forEachRepeatedIndex(indices, [&](uint32_t index, float n) {
    vector.addSparseFeatureToSegment(index, n);
  });
}

Explanation TabularHashFeatures::explainIndex(uint32_t index,
                                              ColumnarInputSample& row) {
  std::vector<uint32_t> t;
  std::vector<size_t> from;
  tokens(row, t, &from);
  // A token stands for the last column that gave it.
  std::vector<size_t> column_of(t.size());
  for (size_t i = 0; i < t.size(); i++) {
    // Runs through the whole list so that the last match wins: tokens 7, 9, 7 from columns 0, 1, 2
    // give 2, 1, 2.
    for (size_t k = 0; k < t.size(); k++) {
      if (t[k] == t[i]) {
        column_of[i] = from[k];
      }
    }
  }

  size_t first = kNoColumn;
  size_t second = kNoColumn;
  for (size_t i = 0; i < t.size(); i++) {
    if (!_with_pairgrams) {
      if (t[i] % _output_range == index) {
        // Setting both to one column leads to the single-column answer below.
        first = second = column_of[i];
      }
      continue;
    }
    // Pairs run from the earlier token to the later and include a token with itself, so three
    // tokens give six pairs. The order matters, as the hash takes the earlier one first.
    for (size_t j = 0; j <= i; j++) {
      if (token_encoding::combineHashes(t[j], t[i]) % _output_range == index) {
        first = column_of[j];
        second = column_of[i];
      }
    }
  }

  static const ColumnIdentifier kNone;
  const ColumnIdentifier& a =
      first == kNoColumn ? kNone : _columns[first].spec.identifier;
  const ColumnIdentifier& b =
      second == kNoColumn ? kNone : _columns[second].spec.identifier;
  // A token paired with itself is reported as one column and value rather than twice.
  if (sameColumn(a, b)) {
    std::string name = a.name();
    return Explanation(ColumnIdentifier(std::move(name)), row.column(a));
  }
  std::string name = a.name() + "," + b.name();
  std::string keyword = row.column(a) + "," + row.column(b);
  return Explanation(ColumnIdentifier(std::move(name)), std::move(keyword));
}

void TabularHashFeatures::save(ar::BinaryOutputArchive& archive) const {
  archive(cereal::make_size_tag(static_cast<uint64_t>(_columns.size())));
  for (const auto& column : _columns) {
    archive(column.spec, column.salt);
  }
  archive(_output_range, _with_pairgrams);
}

void TabularHashFeatures::load(ar::BinaryInputArchive& archive) {
  uint64_t count = 0;
  archive(cereal::make_size_tag(count));
  // Emptied first, so loading replaces the columns instead of adding to them.
  _columns.clear();
  for (uint64_t i = 0; i < count; i++) {
    Column column;
    archive(column.spec, column.salt);
    _columns.push_back(std::move(column));
  }
  archive(_output_range, _with_pairgrams);
  checkUsable();
}

}  // namespace velmora::dataset

CEREAL_REGISTER_TYPE_WITH_NAME(velmora::dataset::TabularHashFeatures,
                               "velmora::dataset::TabularHashFeatures")
CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::dataset::Block,
                                     velmora::dataset::TabularHashFeatures)
