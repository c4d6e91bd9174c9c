#pragma once

#include <velmora/core/TovelVector.h>

#include <cstdint>
#include <random>
#include <vector>

namespace velmora::search::testing {

// count dense vectors of dim values uniform in [-1, 1], the same per seed.
inline std::vector<TovelVector> randomDense(uint32_t count, uint32_t dim,
                                            uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  std::vector<TovelVector> vectors;
  for (uint32_t i = 0; i < count; i++) {
    std::vector<float> values(dim);
    for (uint32_t k = 0; k < dim; k++) {
      values[k] = uniform(gen);
    }
    vectors.push_back(TovelVector::makeDenseVector(values));
  }
  return vectors;
}

}  // namespace velmora::search::testing
