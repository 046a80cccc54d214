#pragma once
// Registration of the runtime's "samples~" box (called from register_builtins).
namespace host {
void register_samples_box();
}  // namespace host
