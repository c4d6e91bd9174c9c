/*
 * Fills one flat array with the hashes of a batch of vectors, each parallel iteration writing only
 * its own stretch of it.
 */
#include <velmora/search/HashVectors.h>

#include <velmora/utils/ParallelExceptions.h>

namespace velmora::search {

std::vector<uint32_t> hashVectors(const hashing::HashFunction& hash_function,
                                  const std::vector<TovelVector>& vectors) {
  const uint64_t num_tables = hash_function.getNumTables();
  std::vector<uint32_t> hashes(vectors.size() * num_tables, 0);
  const hashing::HashFunction& fn = hash_function;
  ParallelExceptions errors;
#pragma omp parallel for schedule(static) default(none) \
    shared(vectors, hashes, fn, num_tables, errors)
  for (size_t i = 0; i < vectors.size(); i++) {
    // An exception must not leave an OpenMP loop body, so errors holds it until the loop has
    // ended.
    errors.run(i, [&] {
      const TovelVector& v = vectors[i];
      // With 4 tables, vector 2 writes elements 8 to 11.
      uint32_t* out = hashes.data() + i * num_tables;
      if (v.isDense()) {
        fn.hashSingleDense(v.activations, v.len, out);
      } else {
        fn.hashSingleSparse(v.active_neurons, v.activations, v.len, out);
      }
    });
  }
  errors.rethrow();
  return hashes;
}

}  // namespace velmora::search
