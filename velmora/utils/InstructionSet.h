#pragma once

namespace velmora {

// The instruction sets the hand-written kernels come in, narrowest first.
// Avx2 also needs FMA; Avx512 needs AVX-512 F, DQ, VL and BW besides.
enum class InstructionSet { Baseline = 0, Avx2 = 1, Avx512 = 2 };

// The widest set the running processor has, capped by the environment
// setting VELMORA_INSTRUCTION_SET ("avx512", "avx2" or "baseline"), which
// lets one machine run and time the narrower kernels. Read once: every
// kernel chooses at its first use. A cap the processor lacks, or an unknown
// value, changes nothing (the latter with a warning on stderr).
InstructionSet widestInstructionSet();

// "avx512", "avx2" or "baseline".
const char* instructionSetName(InstructionSet set);

}  // namespace velmora
