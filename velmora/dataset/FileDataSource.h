#pragma once

#include <velmora/dataset/DataSource.h>

#include <fstream>
#include <memory>
#include <vector>

namespace velmora::dataset {

// The lines of a local file, in file order, as bytes (a carriage return
// before a newline stays). A UTF-8 byte-order mark at the start of the file
// is skipped, for every reader of text files reads its lines from here. A
// pipe, a FIFO or a terminal is read once: it starts again only as long as
// nothing past its first block has been read (so a header read ahead is read
// again), and past that a restart raises CannotRewind.
class FileDataSource final : public DataSource {
 public:
  explicit FileDataSource(const std::string& filename);

  FileDataSource(const FileDataSource&) = delete;
  FileDataSource& operator=(const FileDataSource&) = delete;

  // Skips blank lines (isBlankLine).
  std::optional<LineBatch> nextBatch(size_t target) override {
    return batchThroughInto(*this, target);
  }
  bool nextBatchInto(LineBatch& lines, size_t target) override;
  // Returns empty lines as they are.
  std::optional<std::string> nextLine() override;
  bool nextLineInto(std::string& line) override { return readLine(line); }
  std::string resourceName() const override { return _filename; }
  void restart() override;
  bool canRewind() const override { return _seekable; }
  size_t lastLineNumber() const override { return _lines_read; }
  size_t batchRowLine(size_t row) const override {
    return row < _batch_lines.size() ? _batch_lines[row] : 0;
  }

 private:
  // False at the end of the file; an I/O error raises.
  bool readLine(std::string& line);
  // The next block of the file; false at its end.
  bool readBlock();

  std::ifstream _file;
  std::string _filename;
  // Lines are cut from large blocks of the file rather than read byte by
  // byte through the stream.
  std::unique_ptr<char[]> _block;
  size_t _block_pos = 0;
  size_t _block_end = 0;
  bool _at_file_start = true;
  // Whether the file can seek back to its start; if not, whether the block
  // held is still its first one.
  bool _seekable;
  bool _first_block = true;
  size_t _lines_read = 0;
  // The line of each line of the last batch, for refusals to name.
  std::vector<size_t> _batch_lines;
};

}  // namespace velmora::dataset
