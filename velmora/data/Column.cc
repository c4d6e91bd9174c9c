/*
 * Stores each column as one vector and reorders, joins or cuts it through shared free templates,
 * around which the two column classes add their tests of type and dimension. Arguments are tested
 * before any row moves, so a refused call leaves its columns as they were. permute copies rows,
 * while concat and split move them out and reset the dimension of what they consumed. The
 * instantiations at the end fix which element types exist.
 */
#include "Column.h"

#include <velmora/utils/Check.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace velmora::data {

namespace {

// The generic algorithms over a column's storage: the element is a whole row
// for array columns and the value itself for value columns.

template <typename E>
void checkPermutation(const std::vector<E>& storage,
                      const std::vector<size_t>& permutation) {
  if (permutation.size() != storage.size()) {
    throw std::invalid_argument(
        "Size of permutation must match the number of rows.");
  }
  // A repeated or out-of-range index would lose rows or read out of bounds.
  std::vector<bool> seen(permutation.size(), false);
  // With equal sizes, no index out of range and none repeated, every row must occur. For three
  // rows, {0, 2, 2} fails at its last entry.
  for (size_t index : permutation) {
    if (index >= seen.size() || seen[index]) {
      throw std::invalid_argument(
          "Invalid permutation. Every row index must occur exactly once, but "
          "found index " +
          std::to_string(index) + " for a column of length " +
          std::to_string(seen.size()) + ".");
    }
    seen[index] = true;
  }
}

template <typename E>
void shuffleVector(std::vector<E>& storage,
                   const std::vector<size_t>& permutation) {
  // This must come before the parallel loop: a repeated index would let two threads swap the same
  // element, and an exception may not leave an OpenMP region.
  checkPermutation(storage, permutation);
  std::vector<E> result(storage.size());
  size_t n = storage.size();
#pragma omp parallel for schedule(static)
  for (size_t i = 0; i < n; i++) {
    // Swapping moves a row without copying its contents. Rows {a, b, c} under {2, 0, 1} become {c,
    // a, b}.
    std::swap(result[i], storage[permutation[i]]);
  }
  storage = std::move(result);
}

// Copies rather than moves, so indices may repeat or skip rows and the result may be shorter or
// longer than the storage.
template <typename E>
std::vector<E> permuteVector(const std::vector<E>& storage,
                             const std::vector<size_t>& indices) {
  std::vector<E> result(indices.size());
  size_t n = indices.size();
  // The first bad position's index is named, whatever the thread count.
  size_t bad_at = n;
#pragma omp parallel for schedule(static)
  for (size_t i = 0; i < n; i++) {
    size_t j = indices[i];
    if (j < storage.size()) {
      result[i] = storage[j];
    } else {
#pragma omp critical
      // The threads share bad_at, so comparing and writing it must be one step.
      bad_at = std::min(bad_at, i);
    }
  }
  // The throw waits until the parallel loop has ended, since an exception may not cross its
  // boundary. A bad_at still equal to n means that every index was in range.
  if (bad_at < n) {
    size_t bad_index = indices[bad_at];
    throw std::invalid_argument("Invalid permutation. Original vector has " +
                                std::to_string(storage.size()) +
                                " elements but permutation contains index " +
                                std::to_string(bad_index) + ".");
  }
  return result;
}

// Compares addresses, not contents: two separate columns with equal rows pass. Joining one vector
// with itself would move each row twice, and the second move would find it already emptied.
template <typename E>
void checkNotSame(const std::vector<E>& first, const std::vector<E>& second) {
  if (&first == &second) {
    throw std::invalid_argument("Cannot concatenate a column with itself.");
  }
}

template <typename E>
std::vector<E> concatVectors(std::vector<E>& first, std::vector<E>& second) {
  checkNotSame(first, second);
  size_t n1 = first.size();
  size_t n2 = second.size();
  std::vector<E> result(n1 + n2);
#pragma omp parallel for schedule(static)
  // The two loops write separate ranges, [0, n1) and [n1, n1 + n2), so no thread touches another's
  // element. The sources keep their length but hold moved-from elements, so their rows must not be
  // used afterwards.
  for (size_t i = 0; i < n1; i++) {
    result[i] = std::move(first[i]);
  }
#pragma omp parallel for schedule(static)
  for (size_t i = 0; i < n2; i++) {
    result[n1 + i] = std::move(second[i]);
  }
  return result;
}

// Offset 0 is allowed and gives an empty front. An offset equal to the length is refused, so the
// back holds at least one row and an empty column can't be split.
template <typename E>
void checkSplit(const std::vector<E>& storage, size_t offset) {
  if (offset >= storage.size()) {
    throw std::invalid_argument(
        "invalid split offset " + std::to_string(offset) +
        " for column of length " + std::to_string(storage.size()) + ".");
  }
}

template <typename E>
std::pair<std::vector<E>, std::vector<E>> splitVector(std::vector<E>& storage,
                                                      size_t offset) {
  checkSplit(storage, offset);
  std::vector<E> front(std::make_move_iterator(storage.begin()),
                       std::make_move_iterator(storage.begin() + offset));
  std::vector<E> back(std::make_move_iterator(storage.begin() + offset),
                      std::make_move_iterator(storage.end()));
  return {std::move(front), std::move(back)};
}

// A column knows no name; the callers that do check their tokens first.
constexpr const char* kTokenPastDim = "Token {} is not below the column's dim ({}).";

// Two columns without a dimension count as equal; one with and one without do not.
void checkSameDim(const Column& a, const Column& b) {
  if (a.dim() != b.dim()) {
    throw std::invalid_argument(
        "Can only concatenate columns with the same dimension.");
  }
}

}  // namespace

// operator[] comes through here too, so both forms of indexing are bounds-checked; the pointers
// from begin() and end() are not.
template <typename T>
const T& RowReference<T>::at(size_t i) const {
  if (i >= _len) {
    throw std::out_of_range("Cannot access element " + std::to_string(i) +
                            " of Rowreference of length " +
                            std::to_string(_len) + ".");
  }
  return _data[i];
}

// ---- ArrayColumn ----

template <>
ArrayColumnPtr<uint32_t> ArrayColumn<uint32_t>::make(
    std::vector<std::vector<uint32_t>>&& rows, std::optional<size_t> dim) {
  // For tokens the dimension is an upper bound on the ids, not a row length: with dim 5, ids 0 to
  // 4 pass and rows may have any length. Without a dimension nothing is tested. The rows are moved
  // only after the test, so a throw leaves the caller's vector intact.
  if (dim) {
    for (const auto& row : rows) {
      for (uint32_t token : row) {
        checkArgument(token < *dim, kTokenPastDim, token, *dim);
      }
    }
  }
  return std::make_shared<ArrayColumn<uint32_t>>(std::move(rows), dim);
}

template <>
ArrayColumnPtr<float> ArrayColumn<float>::make(
    std::vector<std::vector<float>>&& rows, std::optional<size_t> dim) {
  // For decimals the dimension is the exact width of every row; the values themselves are not
  // tested.
  if (dim) {
    for (const auto& row : rows) {
      if (row.size() != *dim) {
        throw std::invalid_argument(
            "Not all rows in DecimalArray column match provided dimension.");
      }
    }
  }
  return std::make_shared<ArrayColumn<float>>(std::move(rows), dim);
}

template <typename T>
void ArrayColumn<T>::shuffle(const std::vector<size_t>& permutation) {
  shuffleVector(_rows, permutation);
}

template <typename T>
ColumnPtr ArrayColumn<T>::permute(const std::vector<size_t>& indices) const {
  // The dimension carries over untested, because copying whole rows can break neither a token
  // bound nor a row width.
  return std::make_shared<ArrayColumn<T>>(permuteVector(_rows, indices), _dim);
}

// The cast to the base also accepts a value column of the same element type, so a decimal array
// column of dimension 1 can take a decimal column. The reverse is refused by
// ValueColumn::checkConcat.
template <typename T>
void ArrayColumn<T>::checkConcat(const ColumnPtr& other) const {
  checkSameDim(*this, *other);
  if (!dynamic_cast<const ArrayColumnBase<T>*>(other.get())) {
    throw std::invalid_argument(
        "Can only concatenate array columns of the same type.");
  }
  // Only another ArrayColumn can share this storage, so a value column needs no identity test.
  if (auto* array = dynamic_cast<const ArrayColumn<T>*>(other.get())) {
    checkNotSame(_rows, array->_rows);
  }
}

template <typename T>
ColumnPtr ArrayColumn<T>::concat(ColumnPtr other) {
  checkConcat(other);
  // Copied first, because the result needs it after _dim is reset below.
  auto dim = _dim;
  if (auto array = std::dynamic_pointer_cast<ArrayColumn<T>>(other)) {
    auto rows = concatVectors(_rows, array->_rows);
    _dim.reset();
    array->_dim.reset();
    return std::make_shared<ArrayColumn<T>>(std::move(rows), dim);
  }
  // A value column of the same element type: its rows become one-element
  // rows; it stays as it was.
  auto& values = dynamic_cast<const ArrayColumnBase<T>&>(*other);
  // Here the vector moves as a whole, so this column ends with no rows, unlike the branch above,
  // which moves row by row.
  std::vector<std::vector<T>> rows = std::move(_rows);
  _rows.clear();
  rows.reserve(rows.size() + values.numRows());
  for (size_t i = 0; i < values.numRows(); i++) {
    auto row = values.row(i);
    rows.emplace_back(row.begin(), row.end());
  }
  _dim.reset();
  return std::make_shared<ArrayColumn<T>>(std::move(rows), dim);
}

template <typename T>
std::pair<ColumnPtr, ColumnPtr> ArrayColumn<T>::split(size_t offset) {
  auto [front, back] = splitVector(_rows, offset);
  // Both halves keep the dimension; it is reset on this column only once they have been built.
  auto result = std::make_pair<ColumnPtr, ColumnPtr>(
      std::make_shared<ArrayColumn<T>>(std::move(front), _dim),
      std::make_shared<ArrayColumn<T>>(std::move(back), _dim));
  _dim.reset();
  return result;
}

namespace {

// Python's iteration over a column ends at the IndexError this becomes.
void checkRowIndex(size_t i, size_t rows) {
  if (i >= rows) {
    throw std::out_of_range("Invalid index " + std::to_string(i) +
                            " for a column of " + std::to_string(rows) +
                            " rows.");
  }
}

}  // namespace

template <typename T>
RowReference<T> ArrayColumn<T>::row(size_t i) const {
  checkRowIndex(i, _rows.size());
  return {_rows[i].data(), _rows[i].size()};
}

// ---- ValueColumn ----

template <>
ValueColumnPtr<uint32_t> ValueColumn<uint32_t>::make(
    std::vector<uint32_t>&& values, std::optional<size_t> dim) {
  if (dim) {
    for (uint32_t token : values) {
      checkArgument(token < *dim, kTokenPastDim, token, *dim);
    }
  }
  return std::make_shared<ValueColumn<uint32_t>>(std::move(values), dim);
}

// Makes a column without a caller's dimension. Decimals get dimension 1, so that they match
// one-wide array columns in concat.
template <typename T>
ValueColumnPtr<T> ValueColumn<T>::make(std::vector<T>&& values) {
  std::optional<size_t> dim;
  if constexpr (std::is_same_v<T, float>) {
    dim = 1;
  }
  // Only the token type has a definition of the two-argument make, so the other types must
  // construct directly. The constexpr branch keeps that call from being instantiated for them.
  if constexpr (std::is_same_v<T, uint32_t>) {
    return make(std::move(values), std::nullopt);
  } else {
    return std::make_shared<ValueColumn<T>>(std::move(values), dim);
  }
}

template <typename T>
void ValueColumn<T>::shuffle(const std::vector<size_t>& permutation) {
  shuffleVector(_values, permutation);
}

template <typename T>
ColumnPtr ValueColumn<T>::permute(const std::vector<size_t>& indices) const {
  return std::make_shared<ValueColumn<T>>(permuteVector(_values, indices),
                                          _dim);
}

// Stricter than the array version: the other column must be a ValueColumn of the same T, since the
// result stores one value per row.
template <typename T>
void ValueColumn<T>::checkConcat(const ColumnPtr& other) const {
  checkSameDim(*this, *other);
  auto* same = dynamic_cast<const ValueColumn<T>*>(other.get());
  if (!same) {
    throw std::invalid_argument(
        "Can only concatenate value columns of the same type.");
  }
  checkNotSame(_values, same->_values);
}

template <typename T>
ColumnPtr ValueColumn<T>::concat(ColumnPtr other) {
  checkConcat(other);
  // This cast can't fail, because checkConcat has already tested the type.
  auto& same = dynamic_cast<ValueColumn<T>&>(*other);
  auto dim = _dim;
  auto values = concatVectors(_values, same._values);
  _dim.reset();
  same._dim.reset();
  return std::make_shared<ValueColumn<T>>(std::move(values), dim);
}

template <typename T>
std::pair<ColumnPtr, ColumnPtr> ValueColumn<T>::split(size_t offset) {
  auto [front, back] = splitVector(_values, offset);
  auto result = std::make_pair<ColumnPtr, ColumnPtr>(
      std::make_shared<ValueColumn<T>>(std::move(front), _dim),
      std::make_shared<ValueColumn<T>>(std::move(back), _dim));
  _dim.reset();
  return result;
}

template <typename T>
RowReference<T> ValueColumn<T>::row(size_t i) const {
  checkRowIndex(i, _values.size());
  // Shows the value as a row of length one, which lets code written for array columns read value
  // columns too.
  return {&_values[i], 1};
}

template <typename T>
const T& ValueColumn<T>::value(size_t i) const {
  checkRowIndex(i, _values.size());
  return _values[i];
}

// The member templates are defined in this file, so other files can link only against the types
// listed here. A new element type needs its own line, and an array type also its own make.
template class RowReference<uint32_t>;
template class RowReference<float>;
template class RowReference<std::string>;
template class RowReference<int64_t>;
template class ArrayColumn<uint32_t>;
template class ArrayColumn<float>;
template class ValueColumn<uint32_t>;
template class ValueColumn<float>;
template class ValueColumn<std::string>;
template class ValueColumn<int64_t>;

}  // namespace velmora::data
