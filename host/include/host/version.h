#pragma once
// Version of the object API. A module compiles this number into every class it registers; the
// runtime refuses classes built against another version.
namespace host {
inline constexpr int kApiVersion = 1;
}  // namespace host
