/*
 * Picks the row kernel for the running machine: the variants it supports are listed widest first,
 * and the first is kept as the choice for the whole process. Each variant lives in its own
 * namespace with the same two functions, so macros can declare it and wrap it as a RowKernel. The
 * baseline variant is added on every platform, so the list always has a front.
 */
#include <velmora/hashing/DWTARowKernels.h>

#include <velmora/utils/InstructionSet.h>

namespace velmora::hashing::dwta {

#define VELMORA_DWTA_DECLARE(ns)                                             \
  namespace ns {                                                             \
  void tableValues(const float*, uint32_t, uint32_t, uint32_t, float*,       \
                   const SlotTables&, uint32_t*);                            \
  uint32_t rowsAtOnce();                                                     \
  }
VELMORA_DWTA_DECLARE(baseline)
#if defined(__x86_64__) && defined(__GNUC__)
VELMORA_DWTA_DECLARE(avx2)
VELMORA_DWTA_DECLARE(avx512)
#endif
#undef VELMORA_DWTA_DECLARE

#define VELMORA_DWTA_KERNEL(ns) \
  RowKernel { ns::tableValues, ns::rowsAtOnce(), #ns }

std::vector<RowKernel> supportedRowKernels() {
  std::vector<RowKernel> kernels;
#if defined(__x86_64__) && defined(__GNUC__)
  InstructionSet widest = widestInstructionSet();
  if (widest >= InstructionSet::Avx512) {
    kernels.push_back(VELMORA_DWTA_KERNEL(avx512));
  }
  if (widest >= InstructionSet::Avx2) {
    kernels.push_back(VELMORA_DWTA_KERNEL(avx2));
  }
#endif
  kernels.push_back(VELMORA_DWTA_KERNEL(baseline));
  return kernels;
}

#undef VELMORA_DWTA_KERNEL

const RowKernel& chosenRowKernel() {
  // Copied out of the temporary vector once, on the first call; later calls return the same
  // object.
  static const RowKernel kernel = supportedRowKernels().front();
  return kernel;
}

}  // namespace velmora::hashing::dwta
