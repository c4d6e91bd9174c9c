// Reading the extreme-classification benchmark data (SVM text format plus a
// meta.txt with dim= and classes=), shared by the bench drivers.
#pragma once

#include <velmora/core/LabeledDataset.h>
#include <velmora/core/Tensor.h>

#include <sys/resource.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace xcbench {

using velmora::TovelBatch;
using velmora::TovelVector;
using velmora::tovel::LabeledDataset;
using velmora::tovel::Tensor;

// A key counts only at the very start of its line, and if it occurs twice the later line wins.
// Zero doubles as the "not found" mark, so a missing file, a missing key and an explicit 0 all end
// in the same exception.
inline std::pair<uint32_t, uint32_t> readMeta(const std::string& dir) {
  std::ifstream in(dir + "/meta.txt");
  uint32_t dim = 0, classes = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("dim=", 0) == 0) dim = std::stoul(line.substr(4));
    if (line.rfind("classes=", 0) == 0) classes = std::stoul(line.substr(8));
  }
  if (dim == 0 || classes == 0) throw std::runtime_error("bad meta.txt");
  return {dim, classes};
}

// One parsed line: "label[,label...] idx:val idx:val ...".
struct SvmRow {
  // Holds at least one entry after readSvmRows, which stores a label before it looks for a comma;
  // toBatch divides by this count.
  std::vector<uint32_t> labels;
  // Parallel to values: entry k of both describes one feature.
  std::vector<uint32_t> ids;
  std::vector<float> values;
};

// Reads at most max_rows rows (0: all).
inline std::vector<SvmRow> readSvmRows(const std::string& path,
                                       size_t max_rows = 0) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot open " + path);
  std::vector<SvmRow> rows;
  for (std::string line; std::getline(in, line);) {
    if (max_rows != 0 && rows.size() == max_rows) break;
    SvmRow row;
    // Points into line's buffer, so line must stay unchanged until the row is parsed.
    const char* p = line.c_str();
    char* end;
    // For "3,17 5:0.5" this stores 3, steps over the comma, stores 17 and stops at the space.
    while (true) {
      row.labels.push_back(static_cast<uint32_t>(std::strtoul(p, &end, 10)));
      p = end;
      if (*p != ',') break;
      p++;
    }
    while (*p != '\0') {
      while (*p == ' ') p++;
      // Without this check, trailing spaces would be parsed as one more feature.
      if (*p == '\0') break;
      uint32_t id = static_cast<uint32_t>(std::strtoul(p, &end, 10));
      p = end + 1;  // ':'
      float v = std::strtof(p, &end);
      p = end;
      row.ids.push_back(id);
      row.values.push_back(v);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// Rows [begin, end) as one batch of inputs and one of labels (each label
// weighs 1 / number of labels).
inline std::pair<velmora::tovel::TensorPtr, velmora::tovel::TensorPtr> toBatch(
    const std::vector<SvmRow>& rows, size_t begin, size_t end, uint32_t dim,
    uint32_t classes) {
  // Ids and labels go in as read, with no check here against dim or classes; end must not exceed
  // rows.size().
  std::vector<TovelVector> inputs, labels;
  for (size_t i = begin; i < end; i++) {
    const SvmRow& row = rows[i];
    inputs.push_back(TovelVector::makeSparseVector(row.ids, row.values));
    // Two labels get 0.5 each, so a row's targets sum to 1.
    labels.push_back(TovelVector::makeSparseVector(
        row.labels,
        std::vector<float>(row.labels.size(), 1.0f / row.labels.size())));
  }
  return {Tensor::fromBatch(TovelBatch(std::move(inputs)), dim),
          Tensor::fromBatch(TovelBatch(std::move(labels)), classes)};
}

// Keeps file order, and the last batch may be short: 150 rows at batch_size 64 give 64, 64 and 22.
// batch_size must be above zero, or begin never advances.
inline LabeledDataset toDataset(const std::vector<SvmRow>& rows, uint32_t dim,
                                uint32_t classes, uint32_t batch_size) {
  LabeledDataset data;
  for (size_t begin = 0; begin < rows.size(); begin += batch_size) {
    size_t end = std::min(rows.size(), begin + batch_size);
    auto [inputs, labels] = toBatch(rows, begin, end, dim, classes);
    data.first.push_back({inputs});
    data.second.push_back({labels});
  }
  return data;
}

// High-water mark of the whole process, so it never falls and includes loading the data. Linux
// reports ru_maxrss in kilobytes, hence the division.
inline double peakMb() {
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024.0;
}

}  // namespace xcbench
