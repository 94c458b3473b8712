#include "models/common/instruction_sets.h"

namespace hulvo {

InstructionSet widestInstructionSet() {
#ifdef HULVO_X86_VECTOR_KERNELS
  __builtin_cpu_init();  // may run before the constructors that would call it
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx2")) return InstructionSet::avx512;
  if (__builtin_cpu_supports("avx2")) return InstructionSet::avx2;
#endif
  return InstructionSet::portable;
}

}  // namespace hulvo
