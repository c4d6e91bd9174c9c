#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velmora::search::maxsim {

// Bytes per packed row of num_codes one-byte codes: a whole number of the
// widest vectors the kernels read, so rows need no tail handling.
uint64_t rowStride(uint64_t num_codes);

// For each of num_queries query rows, the largest number of positions at
// which it equals one of num_rows document rows, or 0 when there are none.
// Rows are `stride` bytes (a rowStride); the padding bytes of query rows must
// differ from those of document rows. Writes best[0 .. num_queries - 1].
void bestMatches(const uint8_t* queries, uint64_t num_queries,
                 const uint8_t* rows, uint64_t num_rows, uint64_t stride,
                 uint32_t* best);

// The instruction set the running machine's kernel uses.
const char* kernelName();

// Every kernel the running machine can use, the chosen one first, and the
// same comparison through the named one (std::invalid_argument for another
// name): all give the same answers.
std::vector<std::string> supportedKernels();
void bestMatchesWith(const std::string& kernel, const uint8_t* queries,
                     uint64_t num_queries, const uint8_t* rows,
                     uint64_t num_rows, uint64_t stride, uint32_t* best);

}  // namespace velmora::search::maxsim
