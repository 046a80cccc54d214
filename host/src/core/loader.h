#pragma once
#include <string>

namespace host {
// Path of the module whose ext_main is running on this thread ("" outside module set-up).
std::string loader_current_module();
}  // namespace host
