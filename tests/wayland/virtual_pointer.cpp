// SPDX-License-Identifier: MIT
// The virtual pointer of virtual_pointer.h, on libwayland-client.
#include "virtual_pointer.h"

#include <wayland-client.h>

#include <chrono>
#include <stdexcept>
#include <string_view>

#include "wlr-virtual-pointer-unstable-v1-client-protocol.h"

namespace wayland_test {
namespace {

// Milliseconds of the monotonic clock for the requests' time argument; the cast keeps the low 32
// bits, so the value wraps about every 49.7 days.
std::uint32_t now_ms()
{
    return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

}  // namespace

// Runs after the destructor's body, so the proxies are gone before their connection closes; also
// when the constructor throws once connected.
void VirtualPointer::display_deleter::operator()(wl_display* d) const
{
    wl_display_disconnect(d);
}

VirtualPointer::VirtualPointer(const std::string& socket_path)
{
    display_.reset(wl_display_connect(socket_path.c_str()));
    if (!display_) {
        throw std::runtime_error("cannot connect to " + socket_path + " for a virtual pointer");
    }
    registry_ = wl_display_get_registry(display_.get());
    // Static because libwayland keeps the pointer, not a copy; the lambdas capture nothing, so the
    // object arrives through data.
    static constexpr wl_registry_listener listener{
        .global =
            [](void* data, wl_registry* r, std::uint32_t name, const char* interface,
               std::uint32_t /*version*/) {
                if (std::string_view{interface} == zwlr_virtual_pointer_manager_v1_interface.name) {
                    static_cast<VirtualPointer*>(data)->manager_ =
                        static_cast<zwlr_virtual_pointer_manager_v1*>(
                            wl_registry_bind(r, name, &zwlr_virtual_pointer_manager_v1_interface, 1));
                }
            },
        .global_remove = [](void*, wl_registry*, std::uint32_t) {},
    };
    wl_registry_add_listener(registry_, &listener, this);
    // The globals arrive as events, dispatched only while this waits: manager_ cannot be set
    // before it.
    wl_display_roundtrip(display_.get());
    if (manager_ == nullptr) {
        throw std::runtime_error("the compositor offers no zwlr_virtual_pointer_manager_v1");
    }
    // A null seat leaves the choice of seat to the compositor.
    pointer_ = zwlr_virtual_pointer_manager_v1_create_virtual_pointer(manager_, nullptr);
    sync();
}

VirtualPointer::~VirtualPointer()
{
    // Frees the client's side only and sends no request; null entries are those never made.
    for (void* proxy :
         {static_cast<void*>(pointer_), static_cast<void*>(manager_), static_cast<void*>(registry_)}) {
        if (proxy != nullptr) {
            wl_proxy_destroy(static_cast<wl_proxy*>(proxy));
        }
    }
}

// move() and button() only queue their requests: this sends them and blocks until the compositor
// has answered.
void VirtualPointer::sync() const
{
    if (wl_display_roundtrip(display_.get()) < 0) {
        throw std::runtime_error("lost the virtual pointer's connection to the compositor");
    }
}

// The position is a fraction of the box: (320, 120) in 640 by 480 is half across and a quarter
// down. Negative coordinates would become huge unsigned ones.
void VirtualPointer::move(int x, int y, int width, int height) const
{
    zwlr_virtual_pointer_v1_motion_absolute(pointer_, now_ms(), static_cast<std::uint32_t>(x),
                                            static_cast<std::uint32_t>(y), static_cast<std::uint32_t>(width),
                                            static_cast<std::uint32_t>(height));
    // The frame ends the group of events, so that the compositor handles them as one.
    zwlr_virtual_pointer_v1_frame(pointer_);
}

// A click takes two calls, pressed and then released, each with a frame of its own.
void VirtualPointer::button(std::uint32_t code, bool pressed) const
{
    zwlr_virtual_pointer_v1_button(pointer_, now_ms(), code, pressed ? 1 : 0);
    zwlr_virtual_pointer_v1_frame(pointer_);
}

}  // namespace wayland_test
