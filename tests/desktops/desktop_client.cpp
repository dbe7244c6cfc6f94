// SPDX-License-Identifier: MIT
// The tests' own client of a Wayland compositor, run as the compositor's
// user, driven by lines on standard input and answering each with one line
// ("ok ..." or "error ..."):
//
//   input                 which input protocol it drives: virtual-pointer
//                         (wlroots) or fake-input (kwin, which offers it only
//                         to a program its desktop file names: this one)
//   move X Y W H          the pointer to (X, Y) in logical pixels of a layout
//   click X Y W H         W by H; X and Y may have fractions
//   fullscreen RRGGBB     a fullscreen window of one colour; ok once shown
//   background RRGGBB     a background (layer shell) of one colour, likewise
//   shot PATH             kwin's screenshot of its workspace in the output's
//                         own pixels (ScreenShot2 on D-Bus, which kwin grants
//                         to a program its desktop file names), as a P6 file
//
// A process of its own rather than code in the test: kwin authorises both
// protocols by the client's executable, which it reads from /proc, so the
// client must be a program named in a desktop file and run as kwin's user.
#include <dbus/dbus.h>
#include <fcntl.h>
#include <linux/input-event-codes.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "fake-input-client-protocol.h"
#include "wlr-layer-shell-unstable-v1-client-protocol.h"
#include "wlr-virtual-pointer-unstable-v1-client-protocol.h"
#include "xdg-shell-client-protocol.h"

namespace {

// Turns text commands into Wayland and D-Bus requests, so that one process can move and click the
// pointer, fill the screen with a colour and save a screenshot. At start main connects and
// bind_globals fills this struct by a registry roundtrip; a global the compositor lacks stays null
// and is refused only by the command needing it. After that main polls standard input and the
// Wayland socket together, handing each whole line to handle and each event to the listeners. The
// two Painted surfaces keep living between commands and are repainted on a later configure, while
// a screenshot opens and closes its own bus connection.
struct Client {
    wl_display* display = nullptr;
    wl_compositor* compositor = nullptr;
    wl_shm* shm = nullptr;
    xdg_wm_base* wm_base = nullptr;
    zwlr_virtual_pointer_manager_v1* pointer_manager = nullptr;
    // Made from pointer_manager in bind_globals. When it is set, input goes through it and
    // fake_input is left alone, even if both were offered.
    zwlr_virtual_pointer_v1* pointer = nullptr;
    // Stays null when the compositor offers the interface below version 3, which input_kind then
    // treats as not offered.
    org_kde_kwin_fake_input* fake_input = nullptr;

    zwlr_layer_shell_v1* layer_shell = nullptr;
};

// A surface of one colour all over: the fullscreen window, or the
// background (kwin draws none of its own without a desktop shell, and black
// squares on black cannot be seen).
struct Painted {
    // Set by handle before anything is shown: draw and the wait for the first frame reach the
    // connection and wl_shm through it. The listeners get this struct's address as their data, so
    // it must not move or die while events can still come.
    Client* client = nullptr;
    // Null until shown; handle takes a non-null surface as the sign that the colour is up and
    // refuses a second one.
    wl_surface* surface = nullptr;
    wl_buffer* buffer = nullptr;
    // 0x00RRGGBB, as WL_SHM_FORMAT_XRGB8888 wants it; the top byte is ignored.
    std::uint32_t colour = 0;
    // Zero until a configure event brings the size; the compositor chooses it, not the command.
    int width = 0;
    int height = 0;
    // Set by the first frame callback and never cleared, so a repaint after a later configure does
    // not make anyone wait again.
    bool drawn = false;
};

// Sends what is buffered and blocks until the compositor has handled it, running the listeners for
// events that arrive meanwhile. A protocol error caused by an earlier request also ends here, as a
// negative result.
void roundtrip(Client& client)
{
    if (wl_display_roundtrip(client.display) < 0) {
        throw std::runtime_error("lost the connection to the compositor");
    }
}

// The protocol's timestamps are 32-bit milliseconds with no fixed starting point, so the cast may
// wrap (about every 49.7 days); only the differences between events matter.
std::uint32_t now_ms()
{
    return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

// Takes two roundtrips: the first collects the globals, since the registry announces them as
// events, and the second has the compositor handle the requests made from them before main reports
// itself ready. Listeners are static because libwayland keeps the pointer and does not copy the
// table.
void bind_globals(Client& client)
{
    static constexpr wl_registry_listener listener{
        .global =
            [](void* data, wl_registry* registry, std::uint32_t name, const char* interface,
               std::uint32_t version) {
                auto& c = *static_cast<Client*>(data);
                const std::string_view which{interface};
                if (which == wl_compositor_interface.name) {
                    c.compositor = static_cast<wl_compositor*>(
                        wl_registry_bind(registry, name, &wl_compositor_interface, 4));
                } else if (which == wl_shm_interface.name) {
                    c.shm = static_cast<wl_shm*>(wl_registry_bind(registry, name, &wl_shm_interface, 1));
                } else if (which == xdg_wm_base_interface.name) {
                    c.wm_base = static_cast<xdg_wm_base*>(
                        wl_registry_bind(registry, name, &xdg_wm_base_interface, 1));
                } else if (which == zwlr_virtual_pointer_manager_v1_interface.name) {
                    c.pointer_manager = static_cast<zwlr_virtual_pointer_manager_v1*>(
                        wl_registry_bind(registry, name, &zwlr_virtual_pointer_manager_v1_interface, 1));
                } else if (which == zwlr_layer_shell_v1_interface.name) {
                    c.layer_shell = static_cast<zwlr_layer_shell_v1*>(
                        wl_registry_bind(registry, name, &zwlr_layer_shell_v1_interface, 1));
                } else if (which == org_kde_kwin_fake_input_interface.name && version >= 3) {
                    // Absolute motion came in version 3.
                    c.fake_input = static_cast<org_kde_kwin_fake_input*>(
                        wl_registry_bind(registry, name, &org_kde_kwin_fake_input_interface, 3));
                }
            },
        .global_remove = [](void*, wl_registry*, std::uint32_t) {},
    };
    // The listener must be added before the roundtrip, or the announcements would be dispatched
    // with nobody to take them.
    wl_registry_add_listener(wl_display_get_registry(client.display), &listener, &client);
    roundtrip(client);
    static constexpr xdg_wm_base_listener wm_base_listener{
        .ping = [](void*, xdg_wm_base* base, std::uint32_t serial) { xdg_wm_base_pong(base, serial); },
    };
    // A compositor may treat a client that leaves its pings unanswered as hung, so the pong is in
    // place before a window exists.
    if (client.wm_base != nullptr) {
        xdg_wm_base_add_listener(client.wm_base, &wm_base_listener, nullptr);
    }
    if (client.pointer_manager != nullptr) {
        client.pointer =
            zwlr_virtual_pointer_manager_v1_create_virtual_pointer(client.pointer_manager, nullptr);
    } else if (client.fake_input != nullptr) {
        // fake-input wants the client to introduce itself before it sends input, so this comes
        // before any motion or button.
        org_kde_kwin_fake_input_authenticate(client.fake_input, "dead-pixels tests", "clicks on the squares");
    }
    roundtrip(client);
}

// Doubles as the check that some input device exists: it returns a name or throws, in the same
// order of preference as bind_globals.
std::string input_kind(const Client& client)
{
    if (client.pointer != nullptr) {
        return "virtual-pointer";
    }
    if (client.fake_input != nullptr) {
        return "fake-input";
    }
    throw std::runtime_error(
        "the compositor offers this client neither zwlr_virtual_pointer_manager_v1 nor "
        "org_kde_kwin_fake_input (for kwin: is the desktop file's Exec this program?)");
}

// Places the pointer without pressing. Width and height are the extent the virtual pointer's
// coordinates are measured against; fake-input takes layout coordinates directly and ignores them.
// For x = 100.5 in a layout 1280 wide, the virtual pointer gets 10050 of 128000, and fake-input
// gets the 24.8 fixed-point number 25728.
void move_pointer(Client& client, double x, double y, int width, int height)
{
    // Called for its exception alone: past this line one of the two devices is not null, which the
    // else branch below relies on.
    input_kind(client);
    if (client.pointer != nullptr) {
        // In hundredths of a pixel, so that fractions of a pixel reach the
        // compositor too.
        zwlr_virtual_pointer_v1_motion_absolute(
            client.pointer, now_ms(), static_cast<std::uint32_t>(std::lround(x * 100)),
            static_cast<std::uint32_t>(std::lround(y * 100)), static_cast<std::uint32_t>(width * 100),
            static_cast<std::uint32_t>(height * 100));
        // Motion and buttons of a virtual pointer are grouped into frames; this closes the group
        // so that the motion counts as one complete event.
        zwlr_virtual_pointer_v1_frame(client.pointer);
    } else {
        org_kde_kwin_fake_input_pointer_motion_absolute(client.fake_input, wl_fixed_from_double(x),
                                                        wl_fixed_from_double(y));
    }
    roundtrip(client);
}

// Clicks the left button wherever the pointer is. It checks for no device of its own, so
// move_pointer, which does, has to come first.
void press_and_release(Client& client)
{
    for (const std::uint32_t state : {WL_POINTER_BUTTON_STATE_PRESSED, WL_POINTER_BUTTON_STATE_RELEASED}) {
        if (client.pointer != nullptr) {
            zwlr_virtual_pointer_v1_button(client.pointer, now_ms(), BTN_LEFT, state);
            zwlr_virtual_pointer_v1_frame(client.pointer);
        } else {
            org_kde_kwin_fake_input_button(client.fake_input, BTN_LEFT, state);
        }
        // One roundtrip per state, so that the compositor has taken the press before the release
        // is sent.
        roundtrip(client);
    }
}

// ---------------------------------------------------------------------------
// The fullscreen window

void draw(Painted& painted)
{
    // Four bytes a pixel and no padding: 1280 by 720 gives a stride of 5120 and 3686400 bytes in
    // all.
    const int stride = painted.width * 4;
    const auto bytes = static_cast<std::size_t>(stride) * static_cast<std::size_t>(painted.height);
    // Anonymous memory reached by its descriptor, which the compositor maps for itself. It starts
    // empty, so ftruncate must size it before mmap and before the pool is made.
    const int memory = ::memfd_create("dead-pixels-test-window", MFD_CLOEXEC);
    if (memory < 0 || ::ftruncate(memory, static_cast<off_t>(bytes)) != 0) {
        throw std::runtime_error(std::string{"shared memory: "} + std::strerror(errno));
    }
    void* pixels = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, memory, 0);
    if (pixels == MAP_FAILED) {
        throw std::runtime_error(std::string{"mmap: "} + std::strerror(errno));
    }
    auto* words = static_cast<std::uint32_t*>(pixels);
    for (std::size_t i = 0; i < bytes / 4; ++i) {
        words[i] = painted.colour;
    }
    ::munmap(pixels, bytes);
    // The pool refers to the descriptor, not to this process's mapping, so the pixels may be
    // unmapped first. libwayland duplicates the descriptor when it queues the request, which is
    // why closing ours below does no harm.
    wl_shm_pool* pool = wl_shm_create_pool(painted.client->shm, memory, static_cast<std::int32_t>(bytes));
    if (painted.buffer != nullptr) {
        wl_buffer_destroy(painted.buffer);
    }
    // The buffer keeps the pool's memory alive, so the pool itself can be destroyed at once.
    painted.buffer =
        wl_shm_pool_create_buffer(pool, 0, painted.width, painted.height, stride, WL_SHM_FORMAT_XRGB8888);
    wl_shm_pool_destroy(pool);
    ::close(memory);
    wl_surface_attach(painted.surface, painted.buffer, 0, 0);
    // Marks the whole surface as changed; a compositor need not redraw areas that were not
    // damaged.
    wl_surface_damage(painted.surface, 0, 0, painted.width, painted.height);
    static constexpr wl_callback_listener frame_listener{
        .done =
            [](void* data, wl_callback* callback, std::uint32_t) {
                static_cast<Painted*>(data)->drawn = true;
                wl_callback_destroy(callback);
            },
    };
    // The frame request is part of the surface's pending state and takes effect with the next
    // commit, so it has to stand before it.
    wl_callback_add_listener(wl_surface_frame(painted.surface), &frame_listener, &painted);
    wl_surface_commit(painted.surface);
}

// Until the compositor has shown it (its first frame callback).
void wait_until_drawn(const Painted& painted)
{
    // Dispatching also runs the configure listeners, and those call draw: nothing is painted, and
    // no frame callback asked for, until this loop has let the first configure in.
    while (!painted.drawn) {
        if (wl_display_dispatch(painted.client->display) < 0) {
            throw std::runtime_error("lost the connection to the compositor");
        }
    }
}

// Both surfaces need these two globals. Checked before a surface is created, so that a refusal
// leaves Painted::surface null.
void require_shm(const Client& client)
{
    if (client.shm == nullptr || client.compositor == nullptr) {
        throw std::runtime_error("the compositor offers no wl_shm or wl_compositor");
    }
}

// Follows xdg-shell's order: give the surface its role, commit it without a buffer, wait for the
// configure, acknowledge it, and only then attach pixels. Returns once the first frame callback
// has come, with width and height filled in.
void show_fullscreen(Painted& window)
{
    Client& client = *window.client;
    require_shm(client);
    if (client.wm_base == nullptr) {
        throw std::runtime_error("the compositor offers no xdg_wm_base");
    }
    window.surface = wl_compositor_create_surface(client.compositor);
    xdg_surface* surface = xdg_wm_base_get_xdg_surface(client.wm_base, window.surface);
    xdg_toplevel* toplevel = xdg_surface_get_toplevel(surface);
    static constexpr xdg_toplevel_listener toplevel_listener{
        .configure =
            [](void* data, xdg_toplevel*, std::int32_t width, std::int32_t height, wl_array*) {
                auto& w = *static_cast<Painted*>(data);
                // Zero means that the compositor leaves the size to the client; the last known
                // size is then kept.
                if (width > 0 && height > 0) {
                    w.width = width;
                    w.height = height;
                }
            },
        .close = [](void*, xdg_toplevel*) {},
        // Later versions' events: bound at version 1, they never come.
        .configure_bounds = [](void*, xdg_toplevel*, std::int32_t, std::int32_t) {},
        .wm_capabilities = [](void*, xdg_toplevel*, wl_array*) {},
    };
    static constexpr xdg_surface_listener surface_listener{
        .configure =
            [](void* data, xdg_surface* s, std::uint32_t serial) {
                auto& w = *static_cast<Painted*>(data);
                // The toplevel's configure brings the size and this event closes the sequence. The
                // acknowledgement must precede the commit inside draw, which is the commit it
                // applies to.
                xdg_surface_ack_configure(s, serial);
                // Without a size yet there is nothing to allocate, so drawing is left to a later
                // configure.
                if (w.width > 0) {
                    draw(w);
                }
            },
    };
    xdg_toplevel_add_listener(toplevel, &toplevel_listener, &window);
    xdg_surface_add_listener(surface, &surface_listener, &window);
    xdg_toplevel_set_app_id(toplevel, "dead-pixels-test-window");
    // No output is named, so the compositor picks one.
    xdg_toplevel_set_fullscreen(toplevel, nullptr);
    // This commit carries no buffer on purpose: it asks for the first configure, and attaching
    // pixels before that is a protocol error.
    wl_surface_commit(window.surface);
    wait_until_drawn(window);
}

// The layer-shell counterpart of show_fullscreen: again an empty commit, a configure, an
// acknowledgement and then the drawing. Here one event carries both the size and the serial.
void show_background(Painted& background)
{
    Client& client = *background.client;
    require_shm(client);
    if (client.layer_shell == nullptr) {
        throw std::runtime_error("the compositor offers no zwlr_layer_shell_v1");
    }
    background.surface = wl_compositor_create_surface(client.compositor);
    zwlr_layer_surface_v1* layer = zwlr_layer_shell_v1_get_layer_surface(
        client.layer_shell, background.surface, nullptr, ZWLR_LAYER_SHELL_V1_LAYER_BACKGROUND, "background");
    static constexpr zwlr_layer_surface_v1_listener listener{
        .configure =
            [](void* data, zwlr_layer_surface_v1* surface, std::uint32_t serial, std::uint32_t width,
               std::uint32_t height) {
                auto& b = *static_cast<Painted*>(data);
                zwlr_layer_surface_v1_ack_configure(surface, serial);
                b.width = static_cast<int>(width);
                b.height = static_cast<int>(height);
                draw(b);
            },
        .closed = [](void*, zwlr_layer_surface_v1*) {},
    };
    zwlr_layer_surface_v1_add_listener(layer, &listener, &background);
    // No size is requested, which layer shell permits only for a surface anchored to opposite
    // edges; anchored to all four, it is given its size by the compositor in both directions.
    zwlr_layer_surface_v1_set_anchor(
        layer, ZWLR_LAYER_SURFACE_V1_ANCHOR_TOP | ZWLR_LAYER_SURFACE_V1_ANCHOR_BOTTOM |
                   ZWLR_LAYER_SURFACE_V1_ANCHOR_LEFT | ZWLR_LAYER_SURFACE_V1_ANCHOR_RIGHT);
    // With -1 the surface is not moved aside for panels that reserve space, but reaches under them
    // to the output's edges.
    zwlr_layer_surface_v1_set_exclusive_zone(layer, -1);
    wl_surface_commit(background.surface);
    wait_until_drawn(background);
}

// ---------------------------------------------------------------------------
// kwin's screenshot

struct DbusError {
    DBusError error{};
    DbusError() { dbus_error_init(&error); }
    ~DbusError() { dbus_error_free(&error); }
    DbusError(const DbusError&) = delete;
    DbusError& operator=(const DbusError&) = delete;
};

// Appends the a{sv} argument holding one entry, "native-resolution" set to true. Each nested
// iterator has to be closed before its parent is used again, so the closing calls mirror the
// opening ones in reverse.
void append_options(DBusMessageIter& arguments)
{
    // native-resolution: the output's own pixels, not its logical ones.
    DBusMessageIter dict;
    DBusMessageIter entry;
    DBusMessageIter variant;
    const char* key = "native-resolution";
    // libdbus reads a 32-bit dbus_bool_t through the pointer it is given; a C++ bool would be too
    // small.
    const dbus_bool_t yes = TRUE;
    dbus_message_iter_open_container(&arguments, DBUS_TYPE_ARRAY, "{sv}", &dict);
    dbus_message_iter_open_container(&dict, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
    dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &key);
    dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, "b", &variant);
    dbus_message_iter_append_basic(&variant, DBUS_TYPE_BOOLEAN, &yes);
    dbus_message_iter_close_container(&entry, &variant);
    dbus_message_iter_close_container(&dict, &entry);
    dbus_message_iter_close_container(&arguments, &dict);
}

// The results' unsigned numbers by name (width, height, stride, format).
std::uint32_t result(DBusMessage* reply, const std::string& name)
{
    DBusMessageIter arguments;
    DBusMessageIter dict;
    // The results are expected as the reply's first argument, a dictionary, which D-Bus represents
    // as an array of entries.
    if (!dbus_message_iter_init(reply, &arguments) ||
        dbus_message_iter_get_arg_type(&arguments) != DBUS_TYPE_ARRAY) {
        throw std::runtime_error("ScreenShot2 answered without results");
    }
    dbus_message_iter_recurse(&arguments, &dict);
    for (; dbus_message_iter_get_arg_type(&dict) == DBUS_TYPE_DICT_ENTRY; dbus_message_iter_next(&dict)) {
        DBusMessageIter entry;
        DBusMessageIter variant;
        const char* key = nullptr;
        dbus_message_iter_recurse(&dict, &entry);
        // The key points into the reply's own memory, so it is valid only while the message is.
        dbus_message_iter_get_basic(&entry, &key);
        dbus_message_iter_next(&entry);
        dbus_message_iter_recurse(&entry, &variant);
        // The type is checked before the value is read, since libdbus writes by the variant's
        // actual type. An entry of the right name but another type is passed over.
        if (name == key && dbus_message_iter_get_arg_type(&variant) == DBUS_TYPE_UINT32) {
            std::uint32_t value = 0;
            dbus_message_iter_get_basic(&variant, &value);
            return value;
        }
    }
    throw std::runtime_error("ScreenShot2's results have no " + name);
}

// Reads to the end of the stream, which a pipe reports only when every copy of its write end is
// closed. An interrupted read is tried again; any other failure throws.
std::string read_all(int fd)
{
    std::string data;
    std::vector<char> chunk(1 << 16);
    for (;;) {
        const ssize_t got = ::read(fd, chunk.data(), chunk.size());
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            throw std::runtime_error(std::string{"reading the screenshot: "} + std::strerror(errno));
        }
        if (got == 0) {
            return data;
        }
        data.append(chunk.data(), static_cast<std::size_t>(got));
    }
}

// Asks kwin for the picture, drains the pipe, then converts the pixels to P6 at the given path and
// returns "width height". The pixels travel through the pipe, while the reply holds only their
// description, so both are needed to decode them.
std::string take_screenshot(const std::string& path)
{
    DbusError error;
    DBusConnection* bus = dbus_bus_get_private(DBUS_BUS_SESSION, &error.error);
    if (bus == nullptr) {
        throw std::runtime_error(std::string{"no session bus: "} + error.error.message);
    }
    // Connections to a standard bus end the process by default when the bus goes away; switched
    // off so that the loss comes back as an error instead.
    dbus_connection_set_exit_on_disconnect(bus, FALSE);
    std::array<int, 2> pipe_ends{};
    if (::pipe2(pipe_ends.data(), O_CLOEXEC) != 0) {
        throw std::runtime_error(std::string{"pipe: "} + std::strerror(errno));
    }
    DBusMessage* call = dbus_message_new_method_call("org.kde.KWin", "/org/kde/KWin/ScreenShot2",
                                                     "org.kde.KWin.ScreenShot2", "CaptureWorkspace");
    DBusMessageIter arguments;
    dbus_message_iter_init_append(call, &arguments);
    append_options(arguments);
    // libdbus puts a duplicate of the descriptor in the message, so the write end now exists twice
    // in this process.
    dbus_message_iter_append_basic(&arguments, DBUS_TYPE_UNIX_FD, &pipe_ends[1]);
    // kwin writes the pixels from a thread of its own once it has answered.
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(bus, call, 20000, &error.error);
    // Freeing the message closes its duplicate of the write end, and the next line closes the
    // original. Were either left open, read_all would wait for an end of stream that never came.
    dbus_message_unref(call);
    ::close(pipe_ends[1]);
    if (reply == nullptr) {
        ::close(pipe_ends[0]);
        dbus_connection_close(bus);
        dbus_connection_unref(bus);
        throw std::runtime_error(std::string{"ScreenShot2.CaptureWorkspace: "} + error.error.name + ": " +
                                 error.error.message);
    }
    const std::string pixels = read_all(pipe_ends[0]);
    ::close(pipe_ends[0]);
    const std::uint32_t width = result(reply, "width");
    const std::uint32_t height = result(reply, "height");
    const std::uint32_t stride = result(reply, "stride");
    const std::uint32_t format = result(reply, "format");
    // Only after the four numbers are copied out, because result reads from this message.
    dbus_message_unref(reply);
    // A private connection must be closed explicitly before its last reference is dropped.
    dbus_connection_close(bus);
    dbus_connection_unref(bus);
    // Rows are stride bytes apart, whatever the width. At 1920 by 1080 with a stride of 7680,
    // 8294400 bytes are needed; checking this first keeps the loop below from reading past a
    // picture cut short.
    if (pixels.size() < static_cast<std::size_t>(stride) * height) {
        throw std::runtime_error("the screenshot is short: " + std::to_string(pixels.size()) + " bytes");
    }
    // QImage's formats: 4 to 6 hold 0xAARRGGBB words (little-endian here),
    // 16 to 18 bytes in the order R, G, B, A.
    const bool words = format >= 4 && format <= 6;
    const bool bytes_rgba = format >= 16 && format <= 18;
    if (!words && !bytes_rgba) {
        throw std::runtime_error("the screenshot's QImage format " + std::to_string(format) +
                                 " is not one read here");
    }
    std::ofstream file{path, std::ios::binary};
    // 255 is the largest sample value, which makes each sample of the P6 file one byte.
    file << "P6\n" << width << ' ' << height << "\n255\n";
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            // Pixel (3, 2) with a stride of 7680 starts at 2 * 7680 + 3 * 4 = 15372.
            const char* pixel =
                pixels.data() + static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x) * 4;
            // A word 0xFF102030 lies in memory as 30 20 10 FF, so red is the third byte and the
            // first three are taken backwards, giving 10 20 30. Alpha is dropped in both cases.
            const std::array<char, 3> rgb = words ? std::array<char, 3>{pixel[2], pixel[1], pixel[0]}
                                                  : std::array<char, 3>{pixel[0], pixel[1], pixel[2]};
            file.write(rgb.data(), rgb.size());
        }
    }
    // A stream that fails to open or to write stays failed, so this one test covers the opening,
    // the header and every pixel.
    if (!file.flush()) {
        throw std::runtime_error("cannot write " + path);
    }
    return std::to_string(width) + " " + std::to_string(height);
}

// ---------------------------------------------------------------------------

struct Surfaces {
    Painted background;
    Painted fullscreen;
};

// Carries out one command and returns the text that follows "ok "; a command that cannot be done
// throws. It returns only when the work is finished: the input roundtripped, the surface's first
// frame called back, or the file written.
std::string handle(Client& client, Surfaces& surfaces, const std::string& line)
{
    std::istringstream words{line};
    std::string command;
    words >> command;
    if (command == "input") {
        return input_kind(client);
    }
    if (command == "move" || command == "click") {
        double x = 0;
        double y = 0;
        int width = 0;
        int height = 0;
        // Coordinates may be fractions, but the layout's size must be whole numbers.
        if (!(words >> x >> y >> width >> height)) {
            throw std::runtime_error("usage: " + command + " X Y WIDTH HEIGHT");
        }
        move_pointer(client, x, y, width, height);
        if (command == "click") {
            press_and_release(client);
        }
        return command;
    }
    if (command == "fullscreen" || command == "background") {
        std::string colour;
        words >> colour;
        Painted& painted = command == "fullscreen" ? surfaces.fullscreen : surfaces.background;
        // Tested before anything is changed, so the surface already shown keeps its colour.
        if (painted.surface != nullptr) {
            throw std::runtime_error("there is one " + command + " already");
        }
        painted.client = &client;
        // "FF8000" becomes 0x00FF8000. Text that does not start with a hexadecimal number makes
        // stoul throw, with the surface still null, so the command can be given again.
        painted.colour = static_cast<std::uint32_t>(std::stoul(colour, nullptr, 16));
        if (command == "fullscreen") {
            show_fullscreen(painted);
        } else {
            show_background(painted);
        }
        return std::to_string(painted.width) + " " + std::to_string(painted.height);
    }
    if (command == "shot") {
        std::string path;
        // The path ends at the first white space.
        words >> path;
        return take_screenshot(path);
    }
    throw std::runtime_error("unknown command: " + line);
}

}  // namespace

// Its ends leave the connection and its objects to the system: leak
// checks (a sanitized build's) have nothing to say about a helper that ends
// when the test closes its input.
[[noreturn]] void end(int status)
{
    // _exit flushes no streams, so whatever std::cout still holds has to go out first.
    std::cout.flush();
    ::_exit(status);
}

int main()
{
    Client client;
    // With no name given, libwayland takes the compositor from the environment (WAYLAND_DISPLAY).
    client.display = wl_display_connect(nullptr);
    if (client.display == nullptr) {
        std::cout << "error cannot connect to the compositor" << std::endl;
        end(1);
    }
    try {
        bind_globals(client);
    } catch (const std::exception& error) {
        std::cout << "error " << error.what() << std::endl;
        end(1);
    }
    // Sent before any command is read, once the globals are bound and the input device is set up.
    std::cout << "ok ready" << std::endl;
    // Commands as they come; the compositor's events (pings, configures)
    // in between, so that the window stays answered.
    std::string pending;
    Surfaces surfaces;
    for (;;) {
        // Listeners only queue their requests, a pong for instance; without this they could sit in
        // the buffer while poll sleeps.
        wl_display_flush(client.display);
        std::array<pollfd, 2> fds{pollfd{STDIN_FILENO, POLLIN, 0},
                                  pollfd{wl_display_get_fd(client.display), POLLIN, 0}};
        // An interrupted poll leaves both revents at the zero they were given here, so the round
        // falls through to the continue and starts again.
        if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) {
            end(1);
        }
        // Only called when the socket has something to read, since wl_display_dispatch would
        // otherwise block and leave commands unread.
        if ((fds[1].revents & POLLIN) != 0 && wl_display_dispatch(client.display) < 0) {
            end(1);
        }
        // A closed pipe can report POLLHUP without POLLIN; letting it through makes the read below
        // return 0, which is how the helper learns that the test is done.
        if ((fds[0].revents & (POLLIN | POLLHUP)) == 0) {
            continue;
        }
        std::array<char, 4096> chunk{};
        const ssize_t got = ::read(STDIN_FILENO, chunk.data(), chunk.size());
        if (got <= 0) {
            end(0);
        }
        // A read need not match a line: after "input\ncli" the first command is handled and "cli"
        // waits here for the rest.
        pending.append(chunk.data(), static_cast<std::size_t>(got));
        for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
            const std::string line = pending.substr(0, end);
            // Removed before the command runs, so that a command that throws is not met again.
            pending.erase(0, end + 1);
            try {
                std::cout << "ok " << handle(client, surfaces, line) << std::endl;
            } catch (const std::exception& error) {
                std::cout << "error " << error.what() << std::endl;
            }
        }
    }
}
