#pragma once

#include <velmora/dataset/ColumnIdentifier.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace velmora::dataset {

// One row as column name to value; a batch of them.
using MapInput = std::unordered_map<std::string, std::string>;
using MapInputBatch = std::vector<MapInput>;

// One row as the blocks read it.
class ColumnarInputSample {
 public:
  virtual std::string column(const ColumnIdentifier& identifier) const = 0;
  virtual uint32_t size() const = 0;
  virtual ~ColumnarInputSample() = default;
};

// A batch of rows; each row is owned by the batch.
class ColumnarInputBatch {
 public:
  virtual ColumnarInputSample& at(uint32_t index) = 0;
  virtual uint32_t size() const = 0;
  virtual ~ColumnarInputBatch() = default;

  void checkIndex(uint32_t index) const;
};

// A non-owning view of a row held as a list of strings.
class RowSampleRef final : public ColumnarInputSample {
 public:
  explicit RowSampleRef(const std::vector<std::string>& row) : _row(row) {}

  std::string column(const ColumnIdentifier& identifier) const override;
  uint32_t size() const override { return static_cast<uint32_t>(_row.size()); }

 private:
  const std::vector<std::string>& _row;
};

// The fields of one CSV line as views into it; must not outlive the line.
// A row's few fields are held in place, so parsing a row allocates nothing.
class CsvSampleRef final : public ColumnarInputSample {
 public:
  CsvSampleRef() = default;

  // Raises when a row width is expected and the line has another.
  void parse(std::string_view line, char delimiter,
             std::optional<uint32_t> expected_num_columns);

  std::string column(const ColumnIdentifier& identifier) const override;
  uint32_t size() const override { return _num_fields; }

 private:
  static constexpr uint32_t kInPlace = 8;

  const std::string_view* fields() const {
    return _num_fields <= kInPlace ? _in_place : _more.data();
  }

  friend class CsvBatchRef;

  std::string_view _in_place[kInPlace];
  std::vector<std::string_view> _more;
  uint32_t _num_fields = 0;
  // The batch whose line was parsed into the row, by its number.
  uint64_t _parsed_in = 0;
};

// CSV lines parsed lazily, each by the thread that first asks for it. Must not
// outlive the lines. The parsed rows' storage is kept by the constructing
// thread for its next batch.
class CsvBatchRef final : public ColumnarInputBatch {
 public:
  CsvBatchRef(const std::vector<std::string>& lines, char delimiter,
              std::optional<uint32_t> expected_num_columns);
  ~CsvBatchRef() override;
  CsvBatchRef(const CsvBatchRef&) = delete;
  CsvBatchRef& operator=(const CsvBatchRef&) = delete;

  ColumnarInputSample& at(uint32_t index) override;
  uint32_t size() const override {
    return static_cast<uint32_t>(_lines.size());
  }

 private:
  const std::vector<std::string>& _lines;
  char _delimiter;
  std::optional<uint32_t> _expected_num_columns;
  std::vector<CsvSampleRef> _rows;
  // Unique among the batches of the process: a row parsed for this batch
  // holds it, so nothing is reset per batch and no flags of rows that
  // different threads parse share a cache line.
  uint64_t _number;
};

// A row of column-name maps, read by name; a missing column reads empty.
class MapSampleRef final : public ColumnarInputSample {
 public:
  explicit MapSampleRef(const MapInput& row) : _row(row) {}

  std::string column(const ColumnIdentifier& identifier) const override;
  uint32_t size() const override { return static_cast<uint32_t>(_row.size()); }

 private:
  const MapInput& _row;
};

class MapBatchRef final : public ColumnarInputBatch {
 public:
  explicit MapBatchRef(const MapInputBatch& rows);

  ColumnarInputSample& at(uint32_t index) override;
  uint32_t size() const override { return static_cast<uint32_t>(_rows.size()); }

 private:
  std::vector<MapSampleRef> _rows;
};

// A CSV header: column name to position (a repeated name keeps its last
// position) and the number of fields.
class ColumnNumberMap {
 public:
  ColumnNumberMap(std::string_view header, char delimiter);

  // std::runtime_error when the header has no such column.
  uint32_t at(const std::string& name) const;
  uint32_t numCols() const { return _num_cols; }

 private:
  std::unordered_map<std::string, uint32_t> _positions;
  uint32_t _num_cols;
};

}  // namespace velmora::dataset
