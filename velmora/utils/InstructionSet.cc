/*
 * Settles once per process which kernel set to use: the processor's widest, lowered when the
 * environment setting names a narrower one. The result stays in a function-local static, so
 * concurrent first callers get the same answer and a later change of the environment has no
 * effect.
 */
#include <velmora/utils/InstructionSet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace velmora {

namespace {

constexpr const char* kSetting = "VELMORA_INSTRUCTION_SET";

InstructionSet processorSet() {
#if defined(__x86_64__) && defined(__GNUC__)
  // Fills the data __builtin_cpu_supports reads, which may not be ready when a static initializer
  // gets here first.
  __builtin_cpu_init();
  const bool avx2 =
      __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  if (avx2 && __builtin_cpu_supports("avx512f") &&
      __builtin_cpu_supports("avx512dq") &&
      __builtin_cpu_supports("avx512vl") &&
      __builtin_cpu_supports("avx512bw")) {
    return InstructionSet::Avx512;
  }
  if (avx2) {
    return InstructionSet::Avx2;
  }
#endif
  return InstructionSet::Baseline;
}

InstructionSet chooseSet() {
  InstructionSet widest = processorSet();
  const char* cap = std::getenv(kSetting);
  if (cap == nullptr || *cap == '\0') {
    return widest;
  }
  for (InstructionSet set : {InstructionSet::Baseline, InstructionSet::Avx2,
                             InstructionSet::Avx512}) {
    if (std::strcmp(cap, instructionSetName(set)) == 0) {
      // The enum values rise with width, so this takes the narrower: cap avx2 on an Avx512
      // processor gives Avx2, and cap avx512 on an Avx2 one also gives Avx2.
      return set < widest ? set : widest;
    }
  }
  std::fprintf(stderr,
               "velmora: %s=%s is none of avx512, avx2, baseline; using %s.\n",
               kSetting, cap, instructionSetName(widest));
  return widest;
}

}  // namespace

InstructionSet widestInstructionSet() {
  static const InstructionSet chosen = chooseSet();
  return chosen;
}

const char* instructionSetName(InstructionSet set) {
  switch (set) {
    case InstructionSet::Avx512:
      return "avx512";
    case InstructionSet::Avx2:
      return "avx2";
    case InstructionSet::Baseline:
      break;
  }
  return "baseline";
}

}  // namespace velmora
