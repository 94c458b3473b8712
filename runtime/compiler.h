// Compiler- and platform-specific attributes, each behind one name that
// expands to nothing where it is not available, so the code builds with GCC
// and Clang alike.
#pragma once

// Compiles the function once per listed instruction set and picks the best
// one when the module is loaded (GCC and Clang on x86-64 ELF). New kernels
// use the tables of models/common/instruction_sets.h instead; this remains
// for the phase station's kernels until they move there. Elsewhere the
// function is compiled once, for the default target. The function is made
// static, so that a header cannot declare it: Clang 14 compiles a function
// declared elsewhere without the attribute as its first clone alone, code
// for that instruction set that every processor would run.
#if defined(__x86_64__) && defined(__ELF__) && defined(__has_attribute)
#if __has_attribute(target_clones)
#define HULVO_TARGET_CLONES(...) static __attribute__((target_clones(__VA_ARGS__)))
#endif
#endif
#ifndef HULVO_TARGET_CLONES
#define HULVO_TARGET_CLONES(...) static
#endif
