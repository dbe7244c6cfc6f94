// SPDX-License-Identifier: MIT
// The Wayland backend's input: each seat's pointer, whose primary-button
// press on a square calls that square's handler, and its keyboard, whose
// Escape calls the application's.
#include <linux/input-event-codes.h>
#include <unistd.h>

#include <algorithm>

#include "wayland_backend.h"

namespace windowing::wayland {
namespace {

void pointer_enter(void* data, wl_pointer* /*pointer*/, std::uint32_t /*serial*/, wl_surface* surface,
                   wl_fixed_t x, wl_fixed_t y)
{
    // A surface the client has destroyed since arrives as null.
    auto& s = *static_cast<seat*>(data);
    s.pointer_focus = surface;
    s.pointer_x = x;
    s.pointer_y = y;
}

void pointer_leave(void* data, wl_pointer* /*pointer*/, std::uint32_t /*serial*/, wl_surface* /*surface*/)
{
    static_cast<seat*>(data)->pointer_focus = nullptr;
}

void pointer_motion(void* data, wl_pointer* /*pointer*/, std::uint32_t /*time*/, wl_fixed_t x, wl_fixed_t y)
{
    auto& s = *static_cast<seat*>(data);
    s.pointer_x = x;
    s.pointer_y = y;
}

void pointer_button(void* data, wl_pointer* /*pointer*/, std::uint32_t /*serial*/, std::uint32_t /*time*/,
                    std::uint32_t button, std::uint32_t state)
{
    const seat& s = *static_cast<seat*>(data);
    application& app = *s.app;
    // The compositor has applied any left-handed swap: BTN_LEFT is primary.
    if (app.main_window_destroyed || state != WL_POINTER_BUTTON_STATE_PRESSED || button != BTN_LEFT ||
        s.pointer_focus == nullptr) {
        return;
    }
    // The pointer is over a tile's input region, so over one of its squares:
    // the newest there is the one on top.
    const tile& t = *static_cast<const tile*>(wl_surface_get_user_data(s.pointer_focus));
    const int x = t.out->area.x + t.area.x + wl_fixed_to_int(s.pointer_x);
    const int y = t.out->area.y + t.area.y + wl_fixed_to_int(s.pointer_y);
    if (const auto pressed = app.squares.press_at(x, y, t.out->drawn)) {
        (*pressed->on_press)(event{pressed->square});
    }
}

void pointer_axis(void* /*data*/, wl_pointer* /*pointer*/, std::uint32_t /*time*/, std::uint32_t /*axis*/,
                  wl_fixed_t /*value*/)
{
}

void pointer_frame(void* /*data*/, wl_pointer* /*pointer*/) {}

void pointer_axis_source(void* /*data*/, wl_pointer* /*pointer*/, std::uint32_t /*source*/) {}

void pointer_axis_stop(void* /*data*/, wl_pointer* /*pointer*/, std::uint32_t /*time*/,
                       std::uint32_t /*axis*/)
{
}

void pointer_axis_discrete(void* /*data*/, wl_pointer* /*pointer*/, std::uint32_t /*axis*/,
                           std::int32_t /*discrete*/)
{
}

constexpr wl_pointer_listener pointer_events{
    .enter = pointer_enter,
    .leave = pointer_leave,
    .motion = pointer_motion,
    .button = pointer_button,
    .axis = pointer_axis,
    .frame = pointer_frame,
    .axis_source = pointer_axis_source,
    .axis_stop = pointer_axis_stop,
    .axis_discrete = pointer_axis_discrete,
    .axis_value120 = nullptr,  // version 8; the seat is bound at 5 at most
};

void keyboard_keymap(void* /*data*/, wl_keyboard* /*keyboard*/, std::uint32_t /*format*/, std::int32_t fd,
                     std::uint32_t /*size*/)
{
    // Escape is known by its key code alone (below): no keymap to compile.
    close(fd);
}

void keyboard_enter(void* data, wl_keyboard* /*keyboard*/, std::uint32_t /*serial*/, wl_surface* surface,
                    wl_array* /*keys*/)
{
    static_cast<seat*>(data)->keyboard_focus = surface != nullptr;
}

void keyboard_leave(void* data, wl_keyboard* /*keyboard*/, std::uint32_t /*serial*/, wl_surface* /*surface*/)
{
    static_cast<seat*>(data)->keyboard_focus = false;
}

void keyboard_key(void* data, wl_keyboard* /*keyboard*/, std::uint32_t /*serial*/, std::uint32_t /*time*/,
                  std::uint32_t key, std::uint32_t state)
{
    const seat& s = *static_cast<seat*>(data);
    const application& app = *s.app;
    if (app.main_window_destroyed || state != WL_KEYBOARD_KEY_STATE_PRESSED || app.on_escape == nullptr ||
        !s.keyboard_focus) {
        return;
    }
    // The Escape key, whatever modifiers are held, by the code the keyboard
    // reports for it. A keymap would only matter for a layout that moves
    // Escape elsewhere, and compiling one costs more at start-up than the
    // rest of it: with keyboard interactivity none, the squares never have
    // the focus anyway.
    if (key == KEY_ESC) {
        (*app.on_escape)(event{main_handle});
    }
}

void keyboard_modifiers(void* /*data*/, wl_keyboard* /*keyboard*/, std::uint32_t /*serial*/,
                        std::uint32_t /*depressed*/, std::uint32_t /*latched*/, std::uint32_t /*locked*/,
                        std::uint32_t /*group*/)
{
}

void keyboard_repeat_info(void* /*data*/, wl_keyboard* /*keyboard*/, std::int32_t /*rate*/,
                          std::int32_t /*delay*/)
{
}

constexpr wl_keyboard_listener keyboard_events{
    .keymap = keyboard_keymap,
    .enter = keyboard_enter,
    .leave = keyboard_leave,
    .key = keyboard_key,
    .modifiers = keyboard_modifiers,
    .repeat_info = keyboard_repeat_info,
};

void seat_capabilities(void* data, wl_seat* /*wl*/, std::uint32_t capabilities)
{
    auto& s = *static_cast<seat*>(data);
    // A headless compositor's seat gains a pointer only when a virtual one
    // is made, which may be after the program has started.
    if ((capabilities & WL_SEAT_CAPABILITY_POINTER) != 0 && !s.pointer) {
        s.pointer.reset(wl_seat_get_pointer(s.wl.get()));
        if (s.pointer) {
            wl_pointer_add_listener(s.pointer.get(), &pointer_events, &s);
        }
    } else if ((capabilities & WL_SEAT_CAPABILITY_POINTER) == 0) {
        s.pointer.reset();
        s.pointer_focus = nullptr;
    }
    if ((capabilities & WL_SEAT_CAPABILITY_KEYBOARD) != 0 && !s.keyboard) {
        s.keyboard.reset(wl_seat_get_keyboard(s.wl.get()));
        if (s.keyboard) {
            wl_keyboard_add_listener(s.keyboard.get(), &keyboard_events, &s);
        }
    } else if ((capabilities & WL_SEAT_CAPABILITY_KEYBOARD) == 0) {
        s.keyboard.reset();
        s.keyboard_focus = false;
    }
}

void seat_name(void* /*data*/, wl_seat* /*wl*/, const char* /*name*/) {}

constexpr wl_seat_listener seat_events{
    .capabilities = seat_capabilities,
    .name = seat_name,
};

}  // namespace

void add_seat(application& app, wl_registry* registry, std::uint32_t name, std::uint32_t version)
{
    if (auto s = bind_global<seat>(app, registry, name, wl_seat_interface, version, 5)) {
        wl_seat_add_listener(s->wl.get(), &seat_events, s.get());
        app.seats.push_back(std::move(s));
    }
}

bool remove_seat(application& app, std::uint32_t name)
{
    return std::erase_if(app.seats, [name](const auto& s) { return s->name == name; }) > 0;
}

void forget_surface(application& app, const wl_surface* surface)
{
    for (const auto& s : app.seats) {
        if (s->pointer_focus == surface) {
            s->pointer_focus = nullptr;
        }
    }
}

}  // namespace windowing::wayland
