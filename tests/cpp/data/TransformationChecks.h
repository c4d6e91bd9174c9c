#pragma once

// Helpers for tests of single transformations: reading result columns back
// as plain vectors, the saved forms, and runs under a fixed thread count.

#include <velmora/archive/BinaryArchives.h>
#include <velmora/data/transformations/Transformation.h>

#include <gtest/gtest.h>
#include <omp.h>

#include <cereal/types/memory.hpp>
#include <cereal/types/polymorphic.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace velmora::data::testing {

template <typename T>
std::vector<std::vector<T>> rowsOf(const ColumnMap& columns,
                                   const std::string& name) {
  auto column = columns.getArrayColumn<T>(name);
  std::vector<std::vector<T>> rows;
  for (size_t i = 0; i < column->numRows(); i++) {
    auto row = column->row(i);
    rows.emplace_back(row.begin(), row.end());
  }
  return rows;
}

template <typename T>
std::vector<T> valuesOf(const ColumnMap& columns, const std::string& name) {
  auto column = columns.getValueColumn<T>(name);
  std::vector<T> values;
  for (size_t i = 0; i < column->numRows(); i++) {
    values.push_back(column->value(i));
  }
  return values;
}

// Through the archive tree's bytes and the registry.
inline TransformationPtr viaArchive(const Transformation& transformation) {
  return Transformation::deserialize(transformation.serialize());
}

// Through the older binary form, as a polymorphic pointer.
inline std::string cerealBytes(const TransformationPtr& transformation) {
  std::stringstream stream;
  {
    ar::BinaryOutputArchive archive(stream);
    archive(transformation);
  }
  return stream.str();
}

inline TransformationPtr fromCerealBytes(const std::string& bytes) {
  std::istringstream stream(bytes);
  ar::BinaryInputArchive archive(stream);
  TransformationPtr loaded;
  archive(loaded);
  return loaded;
}

inline TransformationPtr viaCereal(const TransformationPtr& transformation) {
  return fromCerealBytes(cerealBytes(transformation));
}

// Little-endian pieces of the older binary form, to spell out records.
inline std::string u64Bytes(uint64_t value) {
  return std::string(reinterpret_cast<const char*>(&value), 8);
}
inline std::string stringBytes(const std::string& text) {
  return u64Bytes(text.size()) + text;
}

// Sets the OpenMP thread count for its lifetime.
class ThreadCount {
 public:
  explicit ThreadCount(int threads) : _before(omp_get_max_threads()) {
    omp_set_num_threads(threads);
  }
  ~ThreadCount() { omp_set_num_threads(_before); }

 private:
  int _before;
};

// What f returns with the given number of OpenMP threads.
template <typename F>
auto withThreads(int threads, F&& f) {
  ThreadCount count(threads);
  return f();
}

}  // namespace velmora::data::testing
