#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::dataset {

using LineBatch = std::vector<std::string>;

// Whether a line holds nothing: empty, or only the carriage return that a
// CRLF line end leaves on it. The one test of every reader that skips blank
// lines, so a CRLF file reads as its LF form does.
inline bool isBlankLine(std::string_view line) {
  return line.empty() || (line.size() == 1 && line[0] == '\r');
}

// Where the lines of the older featurisation road come from. Lines carry no
// terminator.
class DataSource {
 public:
  // Up to target further lines; none once no line is left.
  virtual std::optional<LineBatch> nextBatch(size_t target) = 0;
  // The next line, or none at the end.
  virtual std::optional<std::string> nextLine() = 0;
  // A name of the input for messages and logs.
  virtual std::string resourceName() const = 0;
  // Starts again from the first line.
  virtual void restart() = 0;
  // Whether restart can start again after any amount has been read; a pipe
  // cannot.
  virtual bool canRewind() const { return true; }
  // The line of the resource (from 1) on which line `row` of the last batch
  // begins; 0 where the source does not count them.
  virtual size_t batchRowLine(size_t /*row*/) const { return 0; }
  // The line of the resource (from 1) on which the line nextLine last
  // returned begins, blank lines and a header counted; 0 where the source
  // does not count them.
  virtual size_t lastLineNumber() const { return 0; }
  // nextLine into `line`, whose storage may be reused; false at the end.
  virtual bool nextLineInto(std::string& line) {
    auto next = nextLine();
    if (!next) {
      return false;
    }
    line = std::move(*next);
    return true;
  }
  // nextBatch into `lines`, reusing the storage of the strings it holds, so
  // a reader that keeps its batch allocates no line once it has enough;
  // false (and lines empty) when none.
  virtual bool nextBatchInto(LineBatch& lines, size_t target) {
    auto next = nextBatch(target);
    if (!next) {
      lines.clear();
      return false;
    }
    lines = std::move(*next);
    return true;
  }

  virtual ~DataSource() = default;
};

using DataSourcePtr = std::shared_ptr<DataSource>;

// Fills lines through next(std::string&) until they hold target lines or
// next returns false, reusing the strings already there; false when nothing
// was read. Shared by the sources that read into a kept batch.
template <typename NextInto>
bool gatherLinesInto(LineBatch& lines, size_t target, NextInto next) {
  if (lines.empty()) {
    // Room for a loader's usual chunk without trusting a huge target.
    lines.reserve(std::min<size_t>(target, 4096));
  }
  size_t count = 0;
  while (count < target) {
    if (count == lines.size()) {
      lines.emplace_back();
    }
    if (!next(lines[count])) {
      break;
    }
    count++;
  }
  lines.resize(count);
  return count > 0;
}

// Calls next() until it holds target items or next() yields none; none when
// nothing was read. Shared by the sources that read line by line.
template <typename Next>
std::optional<LineBatch> gatherLines(size_t target, Next next) {
  LineBatch lines;
  bool any = gatherLinesInto(lines, target, [&next](std::string& line) {
    auto item = next();
    if (!item) {
      return false;
    }
    line = std::move(*item);
    return true;
  });
  if (!any) {
    return std::nullopt;
  }
  return lines;
}

// nextBatch of a source that reads through nextBatchInto.
inline std::optional<LineBatch> batchThroughInto(DataSource& source,
                                                 size_t target) {
  LineBatch lines;
  if (!source.nextBatchInto(lines, target)) {
    return std::nullopt;
  }
  return lines;
}

}  // namespace velmora::dataset
