#pragma once
// Compiler hints that GCC and clang spell differently.

// Put before a loop whose iterations are independent of one another, also when an output vector is
// an input vector: the loop is then vectorised without the overlap checks that would otherwise make
// it fall back to one element at a time in that case.
#if defined(__clang__)
#define HOST_LOOP_INDEPENDENT _Pragma("clang loop vectorize(assume_safety)")
#else
#define HOST_LOOP_INDEPENDENT _Pragma("GCC ivdep")
#endif

// Put before a function whose loops are also built for the wider vector instruction sets of x86-64
// (AVX2, AVX-512); the build the processor can run is chosen once, when the module loads. Other
// targets and processors run the baseline build. Every build gives the same results only when no
// multiplication and addition are fused into one rounding: compile such code with -ffp-contract=off.
#if defined(__x86_64__) && defined(__ELF__)
#define HOST_WIDE_SIMD_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))
#else
#define HOST_WIDE_SIMD_CLONES
#endif
