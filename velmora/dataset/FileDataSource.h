#pragma once

#include <velmora/dataset/DataSource.h>

#include <fstream>

namespace velmora::dataset {

// The lines of a local file, in file order, as bytes (a carriage return
// before a newline stays).
class FileDataSource final : public DataSource {
 public:
  explicit FileDataSource(const std::string& filename);

  FileDataSource(const FileDataSource&) = delete;
  FileDataSource& operator=(const FileDataSource&) = delete;

  // Skips empty lines.
  std::optional<LineBatch> nextBatch(size_t target) override;
  // Returns empty lines as they are.
  std::optional<std::string> nextLine() override;
  std::string resourceName() const override { return _filename; }
  void restart() override;

 private:
  // False at the end of the file; an I/O error raises.
  bool readLine(std::string& line);

  std::ifstream _file;
  std::string _filename;
  // Length of the last line read: lines tend to be alike, so one allocation
  // of this size spares a new line the string's growth steps.
  size_t _lastLength = 0;
};

}  // namespace velmora::dataset
