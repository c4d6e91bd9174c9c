#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velmora::data {

class Column;
using ColumnPtr = std::shared_ptr<Column>;

// The rows of one field of a column table. Tables reorder, join and cut whole
// tables by applying these operations to every column alike.
class Column {
 public:
  virtual size_t numRows() const = 0;
  virtual std::optional<size_t> dim() const = 0;

  // Row i becomes the former row permutation[i]; the permutation must hold
  // every row index exactly once.
  virtual void shuffle(const std::vector<size_t>& permutation) = 0;
  // A new column whose row i copies row indices[i].
  virtual ColumnPtr permute(const std::vector<size_t>& indices) const = 0;
  // This column's rows followed by the other's; consumes both.
  virtual ColumnPtr concat(ColumnPtr other) = 0;
  // Rows before offset and rows from offset on; consumes this column.
  virtual std::pair<ColumnPtr, ColumnPtr> split(size_t offset) = 0;

  // Throws what concat would throw, moving nothing; lets a table test all of
  // its columns before joining any.
  virtual void checkConcat(const ColumnPtr& other) const = 0;

  virtual ~Column() = default;
};

// Non-owning view of one row; valid while its column lives unchanged.
template <typename T>
class RowReference {
 public:
  RowReference(const T* data, size_t len) : _data(data), _len(len) {}

  size_t size() const { return _len; }
  const T* begin() const { return _data; }
  const T* end() const { return _data + _len; }
  const T& at(size_t i) const;
  const T& operator[](size_t i) const { return at(i); }

 private:
  const T* _data;
  size_t _len;
};

template <typename T>
class ArrayColumnBase : public Column {
 public:
  virtual RowReference<T> row(size_t i) const = 0;
};

template <typename T>
class ValueColumnBase : public ArrayColumnBase<T> {
 public:
  virtual const T& value(size_t i) const = 0;
};

template <typename T>
class ArrayColumn;
template <typename T>
class ValueColumn;

template <typename T>
using ArrayColumnBasePtr = std::shared_ptr<ArrayColumnBase<T>>;
template <typename T>
using ValueColumnBasePtr = std::shared_ptr<ValueColumnBase<T>>;
template <typename T>
using ArrayColumnPtr = std::shared_ptr<ArrayColumn<T>>;
template <typename T>
using ValueColumnPtr = std::shared_ptr<ValueColumn<T>>;

// A list of elements per row; T is uint32_t (tokens) or float (decimals).
template <typename T>
class ArrayColumn final : public ArrayColumnBase<T> {
 public:
  // Takes the rows as they are; the factory below tests them.
  ArrayColumn(std::vector<std::vector<T>>&& rows, std::optional<size_t> dim)
      : _rows(std::move(rows)), _dim(dim) {}

  static ArrayColumnPtr<T> make(std::vector<std::vector<T>>&& rows,
                                std::optional<size_t> dim = std::nullopt);

  size_t numRows() const final { return _rows.size(); }
  std::optional<size_t> dim() const final { return _dim; }
  void shuffle(const std::vector<size_t>& permutation) final;
  ColumnPtr permute(const std::vector<size_t>& indices) const final;
  ColumnPtr concat(ColumnPtr other) final;
  std::pair<ColumnPtr, ColumnPtr> split(size_t offset) final;
  void checkConcat(const ColumnPtr& other) const final;
  RowReference<T> row(size_t i) const final;

  const std::vector<std::vector<T>>& data() const { return _rows; }

 private:
  std::vector<std::vector<T>> _rows;
  std::optional<size_t> _dim;
};

// One element per row; T is uint32_t, float, std::string or int64_t.
template <typename T>
class ValueColumn final : public ValueColumnBase<T> {
 public:
  ValueColumn(std::vector<T>&& values, std::optional<size_t> dim)
      : _values(std::move(values)), _dim(dim) {}

  // Token columns: every id below dim when one is given.
  static ValueColumnPtr<T> make(std::vector<T>&& values,
                                std::optional<size_t> dim);
  // Decimal (dimension 1), string and timestamp columns (no dimension).
  static ValueColumnPtr<T> make(std::vector<T>&& values);

  size_t numRows() const final { return _values.size(); }
  std::optional<size_t> dim() const final { return _dim; }
  void shuffle(const std::vector<size_t>& permutation) final;
  ColumnPtr permute(const std::vector<size_t>& indices) const final;
  ColumnPtr concat(ColumnPtr other) final;
  std::pair<ColumnPtr, ColumnPtr> split(size_t offset) final;
  void checkConcat(const ColumnPtr& other) const final;
  RowReference<T> row(size_t i) const final;
  const T& value(size_t i) const final;

  const std::vector<T>& data() const { return _values; }

 private:
  std::vector<T> _values;
  std::optional<size_t> _dim;
};

// Only token columns are made with a dimension of the caller's; the array
// factories test tokens and decimal row widths.
template <>
ValueColumnPtr<uint32_t> ValueColumn<uint32_t>::make(
    std::vector<uint32_t>&& values, std::optional<size_t> dim);
template <>
ArrayColumnPtr<uint32_t> ArrayColumn<uint32_t>::make(
    std::vector<std::vector<uint32_t>>&& rows, std::optional<size_t> dim);
template <>
ArrayColumnPtr<float> ArrayColumn<float>::make(
    std::vector<std::vector<float>>&& rows, std::optional<size_t> dim);

using TokenColumn = ValueColumn<uint32_t>;
using DecimalColumn = ValueColumn<float>;
using StringColumn = ValueColumn<std::string>;
using TimestampColumn = ValueColumn<int64_t>;
using TokenArrayColumn = ArrayColumn<uint32_t>;
using DecimalArrayColumn = ArrayColumn<float>;

}  // namespace velmora::data
