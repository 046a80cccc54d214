#pragma once
// A shared library opened on first use: the runtime's tables of functions taken from a library it
// does not link (libsndfile, FFTW) are filled through these two calls, so that a run that never
// needs the library never loads it. Any thread; the caller fills its table once.
#include <dlfcn.h>

#include <string>

namespace host::lazy {

// Opens `soname`, or answers null with the loader's reason in `failure`.
inline void* open_library(const char* soname, std::string& failure) {
    void* handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = dlerror();
        failure = why ? why : std::string(soname) + " cannot be opened";
    }
    return handle;
}

// Fills `slot` with the function `name` of the library; the first one missing is named in `failure`.
template <typename F>
bool find_function(void* handle, const char* soname, const char* name, F& slot, std::string& failure) {
    slot = reinterpret_cast<F>(dlsym(handle, name));
    if (!slot && failure.empty()) failure = std::string(soname) + " has no " + name;
    return slot != nullptr;
}

}  // namespace host::lazy
