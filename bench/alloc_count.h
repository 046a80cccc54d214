#pragma once
// Allocation counting for benchmarks: a program that links alloc_count.cpp replaces the process's
// operator new and malloc, calloc and realloc with counting forms (the runtime and modules
// included), so a benchmark can report allocations per operation.
#include <cstdint>

namespace bench {
// Allocations made in the process so far (any thread).
std::uint64_t allocations();
}  // namespace bench
