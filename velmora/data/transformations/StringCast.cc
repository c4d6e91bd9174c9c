/*
 * Parses string columns into tokens, decimals or timestamps, either one value per row or a
 * delimited list per row. In both classes apply fetches the input column, fills one slot per row
 * and sets the result under the output name, throwing an error that carries the text and column
 * when a row cannot be read. The type parameter picks the parser, the error and the archive name
 * at compile time. buildExplanationMap parses the first row again to tie each output index to its
 * source text, while toArchive and the archive constructors must agree on their keys.
 */
#include <velmora/data/transformations/StringCast.h>

#include <velmora/archive/BinaryArchives.h>
#include <velmora/data/transformations/RowLoop.h>
#include <velmora/dataset/NumberParsing.h>
#include <velmora/dataset/TimeObject.h>
#include <velmora/text/Scanners.h>
#include <velmora/utils/QuotedText.h>

#include <cereal/types/optional.hpp>
#include <cereal/types/polymorphic.hpp>
#include <cereal/types/string.hpp>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace velmora::data {

namespace {

// The last branch takes whatever is not a token or a decimal; the static_asserts in the classes
// keep that to int64_t. The result ends up in the archived type name, so changing it changes what
// is saved.
template <typename T>
const char* suffix() {
  if constexpr (std::is_same_v<T, uint32_t>) {
    return "u32";
  } else if constexpr (std::is_same_v<T, float>) {
    return "f32";
  } else {
    return "i64";
  }
}

// The trailing space matters: the cell's text is appended directly, as in "token 12 from ...".
template <typename T>
const char* explanationPrefix() {
  if constexpr (std::is_same_v<T, uint32_t>) {
    return "token ";
  } else if constexpr (std::is_same_v<T, float>) {
    return "decimal ";
  } else {
    return "timestamp ";
  }
}

using dataset::numbers::invalidNumber;
using dataset::numbers::invalidRow;
using dataset::numbers::invalidToken;
using dataset::numbers::readToken;
using dataset::numbers::tokenPastDim;

// text must be zero-terminated at or after its end. Empty or NaN is a
// missing value, read as 0.
bool parseDecimal(std::string_view text, float& decimal) {
  return dataset::numbers::readNumberCell(text, decimal) !=
         dataset::numbers::NumberCell::kRefused;
}

// Used for explanations, which need the token as an index. It checks only that the text parses;
// the comparison with a dimension is made in apply.
uint32_t tokenOrThrow(std::string_view text, const std::string& column) {
  uint32_t token;
  if (!readToken(text, token)) {
    throw invalidToken(text, column);
  }
  return token;
}

void setCommonKeys(ar::Map& map, const std::string& type,
                   const std::string& input, const std::string& output) {
  map.set("type", ar::value(type));
  map.set("input_column", ar::value(input));
  map.set("output_column", ar::value(output));
}

// An unset dimension leaves no key at all, which readDim turns back into nullopt. A stored 0
// therefore stays distinct from no dimension.
void setDim(ar::Map& map, const std::optional<size_t>& dim) {
  if (dim) {
    map.set("dim", ar::value<uint64_t>(*dim));
  }
}

std::optional<size_t> readDim(const ar::Archive& archive) {
  auto dim = archive.getOpt<uint64_t>("dim");
  return dim ? std::optional<size_t>(*dim) : std::nullopt;
}

// An empty name and a missing key mean the same thing, so readDimName can fall back to the empty
// string.
void setDimName(ar::Map& map, const std::string& name) {
  if (!name.empty()) {
    map.set("dim_name", ar::value(name));
  }
}

std::string readDimName(const ar::Archive& archive) {
  return archive.getOpt<std::string>("dim_name").value_or("");
}

}  // namespace

// ---- CastToValue ----

template <typename T>
CastToValue<T>::CastToValue(const ar::Archive& archive)
    : _input(archive.getAs<std::string>("input_column")),
      _output(archive.getAs<std::string>("output_column")),
      _dim(readDim(archive)),
      _dim_name(readDimName(archive)) {
  // Only timestamp casts write a format in toArchive, so only they look for one.
  if constexpr (std::is_same_v<T, int64_t>) {
    _format = archive.getAs<std::string>("format");
  }
}

template <typename T>
const std::string& CastToValue<T>::type() {
  // Built once per instantiation and kept for the life of the program, so returning a reference is
  // fine. For uint32_t it gives "cast_to_value_u32".
  static const std::string name = std::string("cast_to_value_") + suffix<T>();
  return name;
}

template <typename T>
ColumnMap CastToValue<T>::apply(ColumnMap columns, State& /*state*/) const {
  auto input = columns.getValueColumn<std::string>(_input);
  size_t n = input->numRows();
  // Sized up front so that each row writes its own element and no row depends on another having
  // been done.
  std::vector<T> values(n);

  forEachRow(n, [&](size_t i) {
    const std::string& text = input->value(i);
    bool ok;
    if constexpr (std::is_same_v<T, uint32_t>) {
      // Ids run from 0 to dim - 1: with a dim of 10, "9" passes and "10" throws below. Without a
      // dim only the parse can fail.
      ok = readToken(text, values[i]);
      // Checked here, not by the column, so the refusal has its row.
      if (ok && _dim && values[i] >= *_dim) {
        throw tokenPastDim(text, _input, values[i], *_dim, _dim_name);
      }
    } else if constexpr (std::is_same_v<T, float>) {
      ok = parseDecimal(text, values[i]);
    } else {
      // A day that does not exist gets its own message with the reason. Other exceptions from the
      // date parser only mark the row as unreadable, and the common error below reports it.
      try {
        values[i] = dataset::TimeObject(text, _format).secondsSinceEpoch();
        ok = true;
      } catch (const dataset::NoSuchDay& e) {
        // The row has the format's shape: what is wrong is the day.
        std::string row = invalidRow(text, _input).what();
        row.pop_back();  // its full stop
        throw std::invalid_argument(row + ": " + e.reason() + ".");
      } catch (...) {
        ok = false;
      }
    }
    if (!ok) {
      // Chosen at compile time so that each type reports in its own terms; for tokens the
      // dimension goes along with the text.
      if constexpr (std::is_same_v<T, uint32_t>) {
        throw invalidToken(text, _input, _dim);
      } else if constexpr (std::is_same_v<T, float>) {
        throw invalidNumber(text, _input);
      } else {
        throw invalidRow(text, _input);
      }
    }
  });

  ColumnPtr output;
  if constexpr (std::is_same_v<T, uint32_t>) {
    // The loop above has already held each id against the dimension.
    output = std::make_shared<ValueColumn<T>>(std::move(values), _dim);
  } else {
    output = ValueColumn<T>::make(std::move(values));
  }
  columns.setColumn(_output, output);
  return columns;
}

// Tokens take the set dimension; decimals have width 1; timestamps have none.
template <typename T>
void CastToValue<T>::traceColumns(ColumnTrace& trace) const {
  trace.read(*this, _input);
  std::optional<size_t> dim;
  if constexpr (std::is_same_v<T, uint32_t>) {
    dim = _dim;
  } else if constexpr (std::is_same_v<T, float>) {
    dim = 1;
  }
  trace.write(*this, _output, dim);
}

template <typename T>
void CastToValue<T>::buildExplanationMap(const ColumnMap& input,
                                         State& /*state*/,
                                         ExplanationMap& explanations) const {
  // Explains the first row only, so the input must hold at least one.
  const std::string& text = input.getValueColumn<std::string>(_input)->value(0);
  std::string explanation = explanationPrefix<T>() + text + " from " +
                            explanations.explainKey(_input, text);
  // A decimal or timestamp cast yields a single value per row, so its explanation sits at index 0.
  // A token is explained at its own id: "12" is stored under 12.
  uint64_t index = 0;
  if constexpr (std::is_same_v<T, uint32_t>) {
    index = tokenOrThrow(text, _input);
  }
  explanations.store(_output, index, std::move(explanation));
}

template <typename T>
ar::ConstArchivePtr CastToValue<T>::toArchive() const {
  auto map = ar::Map::make();
  setCommonKeys(*map, type(), _input, _output);
  // Written for each type, not just tokens, so a dimension read from an archive is kept when the
  // cast is archived again.
  setDim(*map, _dim);
  setDimName(*map, _dim_name);
  if constexpr (std::is_same_v<T, int64_t>) {
    map->set("format", ar::value(_format));
  }
  return map;
}

template <typename T>
template <class Archive>
void CastToValue<T>::serialize(Archive& archive) {
  // The fields are told apart by position only, so their order and types must not change. The
  // dimension's name is not among them and is empty after loading through this form.
  archive(_input, _output, _dim);
  if constexpr (std::is_same_v<T, int64_t>) {
    archive(_format);
  }
}

// ---- CastToArray ----

template <typename T>
CastToArray<T>::CastToArray(const ar::Archive& archive)
    : _input(archive.getAs<std::string>("input_column")),
      _output(archive.getAs<std::string>("output_column")),
      _delimiter(archive.getAs<char>("delimiter")),
      _dim(readDim(archive)),
      _dim_name(readDimName(archive)) {}

template <typename T>
const std::string& CastToArray<T>::type() {
  static const std::string name = std::string("cast_to_array_") + suffix<T>();
  return name;
}

template <typename T>
ColumnMap CastToArray<T>::apply(ColumnMap columns, State& /*state*/) const {
  auto input = columns.getValueColumn<std::string>(_input);
  size_t n = input->numRows();
  // Rows may end up with different lengths, so each has its own vector, filled only by its own
  // iteration.
  std::vector<std::vector<T>> rows(n);

  forEachRow(n, [&](size_t i) {
    const std::string& text = input->value(i);
    auto& row = rows[i];
    bool ok = true;
    std::string_view refused;
    text::forEachPiece(text, _delimiter, [&](std::string_view piece) {
      T value;
      if constexpr (std::is_same_v<T, uint32_t>) {
        // Once a piece has failed, the short circuit skips parsing for the rest of the row. Their
        // value stays unset, which is harmless because it is only pushed while ok holds. With a
        // dim of 10, "3,x,12" thus fails for the unreadable piece and never reaches the range
        // check on 12.
        ok = ok && readToken(piece, value);
        if (ok && _dim && value >= *_dim) {
          throw tokenPastDim(text, _input, value, *_dim, _dim_name);
        }
      } else {
        // A copy ends the piece, so the reader cannot run on past the
        // delimiter into the next piece.
        ok = ok && parseDecimal(std::string(piece), value);
      }
      if (ok) {
        row.push_back(value);
      } else if (refused.empty()) {
        refused = piece;
      }
    });
    // Thrown after the whole row has been walked, so the error can show both the full text and the
    // refused piece.
    if (!ok) {
      if constexpr (std::is_same_v<T, uint32_t>) {
        throw invalidToken(text, _input, _dim, refused);
      } else {
        throw invalidNumber(text, _input, refused);
      }
    }
  });

  if constexpr (std::is_same_v<T, uint32_t>) {
    // Every token was checked against the dim above.
    columns.setColumn(_output, std::make_shared<ArrayColumn<T>>(
                                   std::move(rows), _dim));
  } else {
    // For decimals the dimension concerns row length, which the loop above has not compared, so it
    // goes to make together with the rows.
    columns.setColumn(_output, ArrayColumn<T>::make(std::move(rows), _dim));
  }
  return columns;
}

template <typename T>
void CastToArray<T>::traceColumns(ColumnTrace& trace) const {
  trace.read(*this, _input);
  trace.write(*this, _output, _dim);
}

template <typename T>
void CastToArray<T>::buildExplanationMap(const ColumnMap& input,
                                         State& /*state*/,
                                         ExplanationMap& explanations) const {
  const std::string& text = input.getValueColumn<std::string>(_input)->value(0);
  uint64_t position = 0;
  text::forEachPiece(text, _delimiter, [&](std::string_view piece) {
    std::string explanation = explanationPrefix<T>() + std::string(piece) +
                              " from " + explanations.explainKey(_input, text);
    // Decimals are explained by their place in the row: "0.5,2" fills indices 0 and 1. Tokens
    // overwrite that place with their id, so "7,3" fills 7 and 3.
    uint64_t index = position++;
    if constexpr (std::is_same_v<T, uint32_t>) {
      index = tokenOrThrow(piece, _input);
    }
    explanations.store(_output, index, std::move(explanation));
  });
}

template <typename T>
ar::ConstArchivePtr CastToArray<T>::toArchive() const {
  auto map = ar::Map::make();
  setCommonKeys(*map, type(), _input, _output);
  // Stored as a plain char, the type the archive constructor asks for.
  map->set("delimiter", ar::value(_delimiter));
  setDim(*map, _dim);
  setDimName(*map, _dim_name);
  return map;
}

template <typename T>
template <class Archive>
void CastToArray<T>::serialize(Archive& archive) {
  // Positional like the single-value form: keep the order, and expect no dimension name after
  // loading.
  archive(_input, _output, _delimiter, _dim);
}

// The member bodies live in this source file, so other translation units can link only to the
// instantiations listed here. A further type needs a line here, a place in the class's
// static_assert and its own registration below.
template class CastToValue<uint32_t>;
template class CastToValue<float>;
template class CastToValue<int64_t>;
template class CastToArray<uint32_t>;
template class CastToArray<float>;

}  // namespace velmora::data

// Binary archives identify the object behind a base pointer by these strings, not by the C++ class
// name. Changing one makes records that carry it unloadable. The relations that follow let cereal
// convert between Transformation and each cast when it saves or loads through a base pointer.
CEREAL_REGISTER_TYPE_WITH_NAME(velmora::data::CastToValue<uint32_t>,
                               "velmora::data::StringToToken")
CEREAL_REGISTER_TYPE_WITH_NAME(velmora::data::CastToValue<float>,
                               "velmora::data::StringToDecimal")
CEREAL_REGISTER_TYPE_WITH_NAME(velmora::data::CastToValue<int64_t>,
                               "velmora::data::StringToTimestamp")
CEREAL_REGISTER_TYPE_WITH_NAME(velmora::data::CastToArray<uint32_t>,
                               "velmora::data::StringToTokenArray")
CEREAL_REGISTER_TYPE_WITH_NAME(velmora::data::CastToArray<float>,
                               "velmora::data::StringToDecimalArray")
CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::data::Transformation,
                                     velmora::data::CastToValue<uint32_t>)
CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::data::Transformation,
                                     velmora::data::CastToValue<float>)
CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::data::Transformation,
                                     velmora::data::CastToValue<int64_t>)
CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::data::Transformation,
                                     velmora::data::CastToArray<uint32_t>)
CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::data::Transformation,
                                     velmora::data::CastToArray<float>)
