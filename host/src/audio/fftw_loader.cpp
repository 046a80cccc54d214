// FFTW opened on first use: the functions of <fftw3.h> that the spectral wrapper calls, defined here
// (hidden in the runtime library) as calls through a table that the first call fills with dlopen, so
// that a run without quonda~ never loads FFTW. quonda~ asks `fftw_unavailable` before it plans, so
// the table is filled on the main thread, never in a perform routine. Any thread; filled once.
#include <fftw3.h>

#include <string>

#include "audio/dsp_internal.h"
#include "core/lazy_library.h"

namespace {

struct FftwTable {
    decltype(&::fftw_alloc_real) alloc_real = nullptr;
    decltype(&::fftw_alloc_complex) alloc_complex = nullptr;
    decltype(&::fftw_free) free = nullptr;
    decltype(&::fftw_plan_dft_r2c_1d) plan_r2c = nullptr;
    decltype(&::fftw_plan_dft_c2r_1d) plan_c2r = nullptr;
    decltype(&::fftw_execute_dft_r2c) execute_r2c = nullptr;
    decltype(&::fftw_execute_dft_c2r) execute_c2r = nullptr;
    decltype(&::fftw_destroy_plan) destroy_plan = nullptr;
    std::string failure;  // why the table is empty
};

constexpr const char* kLibrary = "libfftw3.so.3";

FftwTable load() {
    FftwTable t;
    void* handle = host::lazy::open_library(kLibrary, t.failure);
    if (!handle) return t;
    bool ok = host::lazy::find_function(handle, kLibrary, "fftw_alloc_real", t.alloc_real, t.failure);
    ok = host::lazy::find_function(handle, kLibrary, "fftw_alloc_complex", t.alloc_complex, t.failure) && ok;
    ok = host::lazy::find_function(handle, kLibrary, "fftw_free", t.free, t.failure) && ok;
    ok = host::lazy::find_function(handle, kLibrary, "fftw_plan_dft_r2c_1d", t.plan_r2c, t.failure) && ok;
    ok = host::lazy::find_function(handle, kLibrary, "fftw_plan_dft_c2r_1d", t.plan_c2r, t.failure) && ok;
    ok = host::lazy::find_function(handle, kLibrary, "fftw_execute_dft_r2c", t.execute_r2c, t.failure) && ok;
    ok = host::lazy::find_function(handle, kLibrary, "fftw_execute_dft_c2r", t.execute_c2r, t.failure) && ok;
    ok = host::lazy::find_function(handle, kLibrary, "fftw_destroy_plan", t.destroy_plan, t.failure) && ok;
    if (ok) return t;
    FftwTable none;  // all or nothing
    none.failure = t.failure;
    return none;
}

const FftwTable& fftw() {
    static const FftwTable table = load();
    return table;
}

}  // namespace

namespace host {

const char* fftw_unavailable() {
    const FftwTable& t = fftw();
    return t.alloc_real ? nullptr : t.failure.c_str();
}

}  // namespace host

// Only reached once `fftw_unavailable` has answered null (quonda~ is not made otherwise).
extern "C" {

double* fftw_alloc_real(std::size_t n) { return fftw().alloc_real(n); }
fftw_complex* fftw_alloc_complex(std::size_t n) { return fftw().alloc_complex(n); }
void fftw_free(void* p) { fftw().free(p); }
fftw_plan fftw_plan_dft_r2c_1d(int n, double* in, fftw_complex* out, unsigned flags) {
    return fftw().plan_r2c(n, in, out, flags);
}
fftw_plan fftw_plan_dft_c2r_1d(int n, fftw_complex* in, double* out, unsigned flags) {
    return fftw().plan_c2r(n, in, out, flags);
}
void fftw_execute_dft_r2c(const fftw_plan p, double* in, fftw_complex* out) { fftw().execute_r2c(p, in, out); }
void fftw_execute_dft_c2r(const fftw_plan p, fftw_complex* in, double* out) { fftw().execute_c2r(p, in, out); }
void fftw_destroy_plan(fftw_plan p) { fftw().destroy_plan(p); }

}  // extern "C"
