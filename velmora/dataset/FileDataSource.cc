#include <velmora/dataset/FileDataSource.h>

#include <velmora/utils/FileHelpers.h>
#include <velmora/utils/HugePages.h>

#include <algorithm>
#include <stdexcept>

namespace velmora::dataset {

FileDataSource::FileDataSource(const std::string& filename)
    : _file(openInputFile(filename, std::ios::in | std::ios::binary)),
      _filename(filename) {}

bool FileDataSource::readLine(std::string& line) {
  line.reserve(_lastLength);
  std::getline(_file, line);
  _lastLength = line.size();
  // A read error (a directory, a failing disk) must not pass for the end of
  // the data, or a loader would train on a truncated file without a word.
  if (_file.bad()) {
    throw std::runtime_error("Unable to read input file '" + _filename + "'");
  }
  return !_file.fail();
}

std::optional<LineBatch> FileDataSource::nextBatch(size_t target) {
  if (_file.eof() || target == 0) {
    return std::nullopt;
  }
  LineBatch lines;
  // Room for a loader's usual chunk without trusting a huge target.
  lines.reserve(std::min<size_t>(target, 4096));
  std::string line;
  while (readLine(line)) {
    if (line.empty()) {
      continue;
    }
    size_t capacity = lines.capacity();
    lines.push_back(std::move(line));
    if (lines.capacity() != capacity) {
      adviseHugePages(lines.data() + lines.size(),
                      (lines.capacity() - lines.size()) * sizeof(std::string));
    }
    line = std::string();
    if (lines.size() == target) {
      break;
    }
  }
  if (lines.empty()) {
    return std::nullopt;
  }
  return lines;
}

std::optional<std::string> FileDataSource::nextLine() {
  std::string line;
  if (!readLine(line)) {
    return std::nullopt;
  }
  return line;
}

void FileDataSource::restart() {
  _file.clear();
  _file.seekg(0, std::ios::beg);
}

}  // namespace velmora::dataset
