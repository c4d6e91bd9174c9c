#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora::dataset {

using LineBatch = std::vector<std::string>;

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

  virtual ~DataSource() = default;
};

using DataSourcePtr = std::shared_ptr<DataSource>;

// Calls next() until it holds target items or next() yields none; none when
// nothing was read. Shared by the sources that read line by line.
template <typename Next>
std::optional<LineBatch> gatherLines(size_t target, Next next) {
  LineBatch lines;
  while (lines.size() < target) {
    auto line = next();
    if (!line) {
      break;
    }
    lines.push_back(std::move(*line));
  }
  if (lines.empty()) {
    return std::nullopt;
  }
  return lines;
}

}  // namespace velmora::dataset
