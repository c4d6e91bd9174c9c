#include <velmora/dataset/FileDataSource.h>

#include <velmora/utils/FileHelpers.h>
#include <velmora/utils/SourceRewind.h>

#include <cstring>
#include <stdexcept>
#include <string_view>

namespace velmora::dataset {

namespace {

constexpr size_t kBlockBytes = size_t{1} << 18;

}  // namespace

FileDataSource::FileDataSource(const std::string& filename)
    : _file(openInputFile(filename, std::ios::in | std::ios::binary)),
      _filename(filename),
      _seekable(_file.rdbuf()->pubseekoff(0, std::ios::cur, std::ios::in) !=
                std::streampos(std::streamoff(-1))) {}

bool FileDataSource::readBlock() {
  if (!_block) {
    _block = std::make_unique<char[]>(kBlockBytes);
  } else if (_file.eof()) {
    // Past the end the block held stays, to be read again after a restart.
    _block_pos = _block_end;
    return false;
  } else if (_block_end > 0) {
    _first_block = false;
  }
  _file.read(_block.get(), kBlockBytes);
  // A read error (a directory, a failing disk) must not pass for the end of
  // the data, or a loader would train on a truncated file without a word.
  if (_file.bad()) {
    throw std::runtime_error("Unable to read input file '" + _filename + "'");
  }
  _block_pos = 0;
  _block_end = static_cast<size_t>(_file.gcount());
  // A block holds far more than a mark, so the file's first block holds the
  // whole of one that the file begins with.
  if (_at_file_start) {
    _at_file_start = false;
    _block_pos = byteOrderMarkLength(std::string_view(_block.get(), _block_end));
  }
  return _block_end > _block_pos;
}

bool FileDataSource::readLine(std::string& line) {
  line.clear();
  // A last line without newline is a line; nothing after the last newline
  // is none.
  bool partial = false;
  while (_block_pos < _block_end || readBlock()) {
    const char* begin = _block.get() + _block_pos;
    const size_t left = _block_end - _block_pos;
    const auto* newline =
        static_cast<const char*>(std::memchr(begin, '\n', left));
    if (newline) {
      line.append(begin, newline);
      _block_pos += static_cast<size_t>(newline - begin) + 1;
      _lines_read++;
      return true;
    }
    line.append(begin, left);
    _block_pos = _block_end;
    partial = true;
  }
  _lines_read += partial ? 1 : 0;
  return partial;
}

bool FileDataSource::nextBatchInto(LineBatch& lines, size_t target) {
  _batch_lines.clear();
  return gatherLinesInto(lines, target, [this](std::string& line) {
    while (readLine(line)) {
      if (!isBlankLine(line)) {
        _batch_lines.push_back(_lines_read);
        return true;
      }
    }
    return false;
  });
}

std::optional<std::string> FileDataSource::nextLine() {
  std::string line;
  if (!readLine(line)) {
    return std::nullopt;
  }
  return line;
}

void FileDataSource::restart() {
  _lines_read = 0;
  _batch_lines.clear();
  if (!_seekable) {
    // What was read of the first block is read again from memory.
    if (!_first_block) {
      throw CannotRewind(_filename);
    }
    _block_pos = _block ? byteOrderMarkLength(
                              std::string_view(_block.get(), _block_end))
                        : 0;
    return;
  }
  _file.clear();
  _file.seekg(0, std::ios::beg);
  _block_pos = 0;
  _block_end = 0;
  _at_file_start = true;
}

}  // namespace velmora::dataset
