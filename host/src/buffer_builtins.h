#pragma once
// Registration of the runtime's "buffer~" box (called from register_builtins).
namespace host {
void register_buffer_builtins();
}  // namespace host
