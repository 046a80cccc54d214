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
// ThreadSanitizer builds take the baseline only: the choice runs as the dynamic loader relocates a
// library, before the sanitizer's runtime is set up, and an instrumented chooser in a library linked
// at start (the runtime's own) crashes every program there.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define HOST_THREAD_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define HOST_THREAD_SANITIZER 1
#endif
#if defined(__x86_64__) && defined(__ELF__) && !defined(HOST_THREAD_SANITIZER)
#define HOST_WIDE_SIMD_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))
#else
#define HOST_WIDE_SIMD_CLONES
#endif
