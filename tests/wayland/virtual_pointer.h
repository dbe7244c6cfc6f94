// SPDX-License-Identifier: MIT
// A virtual pointer on the compositor's seat (wlr virtual pointer), the
// test's own client: what a user's mouse does, without a real device.
#pragma once

#include <linux/input-event-codes.h>

#include <cstdint>
#include <memory>
#include <string>

struct wl_display;
struct wl_registry;
struct zwlr_virtual_pointer_manager_v1;
struct zwlr_virtual_pointer_v1;

namespace wayland_test {

class VirtualPointer {
public:
    // Throws std::runtime_error when it cannot connect to socket_path or the
    // compositor offers no virtual pointers.
    explicit VirtualPointer(const std::string& socket_path);
    ~VirtualPointer();
    VirtualPointer(const VirtualPointer&) = delete;
    VirtualPointer& operator=(const VirtualPointer&) = delete;

    // To (x, y) of a box of width by height: sway maps that box onto the
    // whole layout of its outputs.
    void move(int x, int y, int width, int height) const;
    // A press or release of a button (BTN_LEFT, BTN_RIGHT, BTN_MIDDLE).
    void button(std::uint32_t code, bool pressed) const;
    // Until the compositor has handled everything sent so far.
    void sync() const;

private:
    struct display_deleter {
        void operator()(wl_display* d) const;
    };
    std::unique_ptr<wl_display, display_deleter> display_;
    wl_registry* registry_ = nullptr;
    zwlr_virtual_pointer_manager_v1* manager_ = nullptr;
    zwlr_virtual_pointer_v1* pointer_ = nullptr;
};

}  // namespace wayland_test
