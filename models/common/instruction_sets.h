// The one mechanism for vector kernels: a table of kernels per instruction
// set, generated, and the widest one the processor offers chosen once when
// the module is loaded.
//
// Each kernel is written once, as an always-inlined template on the lane
// type (models/common/lanes.h) or as a plain loop the compiler vectorizes.
// A file of kernels stamps out one struct per instruction set with
// HULVO_FOR_EACH_INSTRUCTION_SET: each struct's members inline the templates
// into functions compiled for that set (its target attribute), and a
// template over the struct makes that set's table of function pointers, so
// no table is written by hand. The file keeps a copy of the table of
// widestInstructionSet() and calls through it. Every version does the same
// IEEE operations in the same order, lane by lane, so the bits never depend
// on the processor (-ffp-contract=off: no fused multiply-add).
//
// To add a kernel: write its template or loop, add a member that calls it to
// the file's kernel struct and a pointer to its table, and an entry point
// that calls through the selected table. To add an instruction set: a line
// in HULVO_FOR_EACH_INSTRUCTION_SET below, its member of InstructionSet and
// its check in widestInstructionSet() (instruction_sets.cc); the kernel
// files then build a table for it (a file whose kernels gain nothing from it
// may have that set's table take another set's kernels, as the row kernels'
// AVX-512 table takes all but its pair rows from AVX2).
// cmake/check_instruction_sets.py checks that only functions named for a set
// (a struct Avx2, Avx512) use its registers, so the module runs on any x86-64
// processor.
//
// The kernel files: models/common/row_kernel.cc (the maps' rows),
// models/exact_multiserver/exact_kernels.cc (the exact step's rows),
// models/phase_multiserver/phase_kernels.cc (the phase step's grids) and
// models/simulation/philox.cc (the simulation's generator).
#pragma once

namespace hulvo {

// Where vector kernels for x86-64's sets beyond the baseline (AVX2,
// AVX-512) are built: GCC and Clang on x86-64.
#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#define HULVO_X86_VECTOR_KERNELS 1
#endif

// X(Name, member, target attribute) for every instruction set a kernel
// file builds a table for, in the order of InstructionSet: the name of the
// set's kernel struct, its member of InstructionSet, and the attribute its
// functions are compiled with.
#ifdef HULVO_X86_VECTOR_KERNELS
#define HULVO_FOR_EACH_INSTRUCTION_SET(X) \
  X(Portable, portable, ) \
  X(Avx2, avx2, __attribute__((target("avx2")))) \
  X(Avx512, avx512, __attribute__((target("avx512f"))))
#else
#define HULVO_FOR_EACH_INSTRUCTION_SET(X) X(Portable, portable, )
#endif

enum class InstructionSet { portable, avx2, avx512 };

// The widest set of HULVO_FOR_EACH_INSTRUCTION_SET this processor runs.
InstructionSet widestInstructionSet();

}  // namespace hulvo
