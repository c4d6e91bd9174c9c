#pragma once

#include <velmora/core/Computation.h>
#include <velmora/core/TovelVector.h>

#include <cstdint>
#include <string>

namespace velmora::tovel {

// count * size as the length of one sample's vector. Vector lengths, dims and
// nonzeros are 32-bit, so a product that would wrap there is refused instead
// of sizing a shorter vector than the op indexes.
uint32_t checkedSampleLength(uint64_t count, uint64_t size,
                             const std::string& what);

// For ops that read their input by position: refuses an input whose nonzeros
// are known to be fewer than its dim. Model inputs have no such count, so
// their vectors are checked per sample by denseSample.
void refuseSparseInput(const Computation& input, const std::string& op);

// The sample's vector of the input, which must be dense with exactly `length`
// values (a vector of length 0 when length is 0).
TovelVector& denseSample(const Computation& input, uint32_t index_in_batch,
                         uint64_t length, const std::string& op);

}  // namespace velmora::tovel
