// Double vectors of GCC's and Clang's vector extensions, the one lane type
// of the vector kernels (see instruction_sets.h). Their operations are the
// IEEE ones lane by lane, so a kernel written on them gives the same bits at
// any width and for any instruction set it is compiled for. They are loaded
// and stored with memcpy, which allows any alignment. A scalar x - Lanes{}
// is x in every lane: x - (+0.0) is x for every x.
#pragma once

#include "models/common/instruction_sets.h"

namespace hulvo {

typedef double Lanes2 __attribute__((vector_size(2 * sizeof(double))));
typedef double Lanes4 __attribute__((vector_size(4 * sizeof(double))));
typedef double Lanes8 __attribute__((vector_size(8 * sizeof(double))));

template <class Vec>
[[gnu::always_inline]] inline void loadLanes(Vec& v, const double* from) {
  __builtin_memcpy(&v, from, sizeof v);
}

template <class Vec>
[[gnu::always_inline]] inline void storeLanes(double* to, const Vec& v) {
  __builtin_memcpy(to, &v, sizeof v);
}

// a = a < b ? a : b in every lane, in a function compiled for the set S.
// GCC makes the select a compare and a blend; x86's vector min is exactly
// that select (the same bits) in one instruction, so the sets that have it
// take it. (Vectors pass by reference: a by-value vector wider than the
// baseline's changes the ABI.)
template <InstructionSet S, class Vec>
inline void takeLesser(Vec& a, const Vec& b) {
  a = a < b ? a : b;
}

#ifdef HULVO_X86_VECTOR_KERNELS
// None is always_inline (Clang gives a specialization the template's
// attributes): a kernel template without the set's target calls them, and
// they are inlined once it is inlined into the set's function.
template <>
__attribute__((target("avx2"))) inline void takeLesser<InstructionSet::avx2>(Lanes4& a, const Lanes4& b) {
  a = __builtin_ia32_minpd256(a, b);
}

template <>
__attribute__((target("avx512f"))) inline void takeLesser<InstructionSet::avx512>(Lanes4& a, const Lanes4& b) {
  a = __builtin_ia32_minpd256(a, b);
}
#endif

}  // namespace hulvo
