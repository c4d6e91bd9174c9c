/*
 * Guards for ops that index their input by position, each throwing std::invalid_argument with the
 * offending sizes. One bounds a length computed from two factors, one compares an input's declared
 * nonzeros with its dim, and one inspects the vector a sample really holds.
 */
#include <velmora/core/ops/OpChecks.h>

#include <limits>
#include <stdexcept>

namespace velmora::tovel {

uint32_t checkedSampleLength(uint64_t count, uint64_t size,
                             const std::string& what) {
  constexpr uint64_t kMax = std::numeric_limits<uint32_t>::max();
  uint64_t product;
  // Each factor is bounded too, because a zero would hide a huge partner: 0 x 2^33 has product 0
  // but is refused. 65536 x 65536 = 2^32 is one past kMax.
  if (count > kMax || size > kMax ||
      __builtin_mul_overflow(count, size, &product) || product > kMax) {
    throw std::invalid_argument(what + " of " + std::to_string(count) + " x " +
                                std::to_string(size) +
                                " values exceeds the largest vector length " +
                                std::to_string(kMax) + ".");
  }
  return static_cast<uint32_t>(product);
}

void refuseSparseInput(const Computation& input, const std::string& op) {
  auto nonzeros = input.nonzeros(/* use_sparsity= */ true);
  // An unknown count passes here.
  if (nonzeros && *nonzeros < input.dim()) {
    throw std::invalid_argument(op +
                                " expects a dense input but received one "
                                "with " +
                                std::to_string(*nonzeros) +
                                " nonzeros of dim " +
                                std::to_string(input.dim()) + ".");
  }
}

TovelVector& denseSample(const Computation& input, uint32_t index_in_batch,
                         uint64_t length, const std::string& op) {
  TovelVector& v = input.tensor()->getVector(index_in_batch);
  // At length 0 density is not examined, as there are no values to index.
  if (v.len != length || (length > 0 && !v.isDense())) {
    throw std::invalid_argument(
        op + " expects a dense input vector of length " +
        std::to_string(length) + " but received a " +
        (v.isDense() ? "dense" : "sparse") + " vector of length " +
        std::to_string(v.len) + ".");
  }
  return v;
}

}  // namespace velmora::tovel
