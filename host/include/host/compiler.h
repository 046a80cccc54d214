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
