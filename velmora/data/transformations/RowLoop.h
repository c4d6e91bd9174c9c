#pragma once

#include <velmora/utils/ParallelExceptions.h>

#include <cstddef>

namespace velmora::data {

// Calls body(i) for every row i below n: contiguous blocks of rows on all
// threads when there are two rows or more, the calling thread otherwise.
// Every row runs even when some fail; the failure of the first failing row
// is raised afterwards, a refusal as a RowRefusal of its row.
template <typename Body>
void forEachRow(size_t n, Body&& body) {
  ParallelExceptions errors;
#pragma omp parallel for schedule(static) if (n > 1)
  for (size_t i = 0; i < n; i++) {
    errors.runRow(i, [&] { body(i); });
  }
  errors.rethrow();
}

}  // namespace velmora::data
