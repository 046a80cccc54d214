#pragma once
// Symbol visibility. The runtime and modules are built with hidden visibility; only what is marked
// here is exported. A module exports `ext_main` and nothing else of its own:
//     extern "C" HOST_EXPORT void ext_main(void*);
#define HOST_EXPORT __attribute__((visibility("default")))
#if defined(HOST_RUNTIME_BUILD)
#define HOST_API HOST_EXPORT
#else
#define HOST_API
#endif
