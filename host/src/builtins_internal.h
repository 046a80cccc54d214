#pragma once
// Registration of the runtime's built-in box classes, by family (called from register_builtins).
namespace host {
void register_signal_builtins();
void register_spectral_builtins();
}  // namespace host
