// The list of the runtime's own boxes: one entry per family, registered in this order the first time
// anything asks for classes (the loader, a patch load, a tool), after the runtime's service classes
// (dictionary, hashtab, patcher, box).
#include "boxes/boxes.h"

#include <mutex>

#include "core/services.h"
#include "host/runtime.h"

namespace host {
namespace {

constexpr void (*kBoxFamilies[])() = {
    register_voice_box,
    register_message_boxes,
    register_signal_boxes,
    register_spectral_boxes,
    register_samples_box,
    register_transport_box,
};

}  // namespace

namespace runtime {

void register_builtins() {
    static std::once_flag once;
    std::call_once(once, [] {
        register_service_classes();
        for (auto family : kBoxFamilies) family();
    });
}

}  // namespace runtime
}  // namespace host
