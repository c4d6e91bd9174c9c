#pragma once

// Datasets over numpy arrays. Dense and compressed-row inputs are viewed in
// place (a C-contiguous copy is made only for other layouts), and the dataset
// keeps the arrays it views alive; token inputs are copied.

#include <velmora/core/train/InMemoryDataset.h>

#include <pybind11/pybind11.h>

#include <cstdint>
#include <vector>

namespace velmora::dataset::numpy {

// An in-memory dataset whose vectors may view the memory of the Python
// objects it holds.
class NumpyInMemoryDataset final : public InMemoryDataset {
 public:
  NumpyInMemoryDataset(std::vector<TovelBatch>&& batches,
                       std::vector<pybind11::object> arrays)
      : InMemoryDataset(std::move(batches)), _arrays(std::move(arrays)) {}

  // Lets go of the arrays, last to first, before the views go; takes the
  // interpreter lock to do so, since a trainer thread may drop the last
  // reference.
  ~NumpyInMemoryDataset();

 private:
  std::vector<pybind11::object> _arrays;
};

}  // namespace velmora::dataset::numpy

namespace velmora::python {

// A dataset of batches of at most batch_size rows from a float32 matrix
// (dense rows), a uint32 matrix (token rows with activations 1) or a tuple
// (indices, values, offsets) of compressed sparse rows.
TovelDatasetPtr fromNumpy(const pybind11::object& data, uint64_t batch_size);

}  // namespace velmora::python
