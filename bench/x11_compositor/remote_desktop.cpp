// SPDX-License-Identifier: MIT
// The pointer injector of the X11 compositor benchmark: pointer motion put
// in at mutter itself, as a mouse's would come, through its remote desktop
// interface (org.gnome.Mutter.RemoteDesktop) on its session bus. Run as the
// compositor's user (the bus lets no other in), driven by the measurer:
//   sweep M W H [P]  M relative motions over a W x H screen, in rows from
//                 the top left, back and forth, P ms apart (0, the default:
//                 flat out, which mutter folds into one motion a frame); then
//                 a call that mutter answers from its main loop, so that it
//                 has taken every motion in; then "swept"
// A relative motion needs no screen-cast stream (an absolute one does).
#include <dbus/dbus.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "remote_desktop.h"

namespace bench_x11 {
namespace {

constexpr const char* service = "org.gnome.Mutter.RemoteDesktop";
constexpr const char* session_interface = "org.gnome.Mutter.RemoteDesktop.Session";

struct message_deleter {
    void operator()(DBusMessage* message) const noexcept { dbus_message_unref(message); }
};
using message_ptr = std::unique_ptr<DBusMessage, message_deleter>;
struct connection_deleter {
    void operator()(DBusConnection* connection) const noexcept { dbus_connection_unref(connection); }
};

class error_holder {
public:
    error_holder() { dbus_error_init(&error_); }
    ~error_holder() { dbus_error_free(&error_); }
    error_holder(const error_holder&) = delete;
    error_holder& operator=(const error_holder&) = delete;
    DBusError* get() { return &error_; }
    [[noreturn]] void raise(const std::string& what) const
    {
        throw std::runtime_error(what + ": " + (error_.message != nullptr ? error_.message : "failed"));
    }

private:
    DBusError error_{};
};

class remote_desktop {
public:
    remote_desktop()
    {
        error_holder error;
        bus_.reset(dbus_bus_get_private(DBUS_BUS_SESSION, error.get()));
        if (!bus_) {
            error.raise("cannot reach the session bus");
        }
        dbus_connection_set_exit_on_disconnect(bus_.get(), FALSE);
        message_ptr created = call(message_ptr{dbus_message_new_method_call(
            service, "/org/gnome/Mutter/RemoteDesktop", service, "CreateSession")});
        const char* path = nullptr;
        if (dbus_message_get_args(created.get(), error.get(), DBUS_TYPE_OBJECT_PATH, &path,
                                  DBUS_TYPE_INVALID) == FALSE) {
            error.raise("CreateSession");
        }
        session_ = path;
        call(
            message_ptr{dbus_message_new_method_call(service, session_.c_str(), session_interface, "Start")});
    }
    remote_desktop(const remote_desktop&) = delete;
    remote_desktop& operator=(const remote_desktop&) = delete;
    ~remote_desktop()
    {
        // Best effort: the bus goes with the compositor anyway.
        try {
            call(message_ptr{
                dbus_message_new_method_call(service, session_.c_str(), session_interface, "Stop")});
        } catch (const std::exception&) {
        }
        dbus_connection_close(bus_.get());
    }

    // Sent without waiting for an answer.
    void move(double dx, double dy)
    {
        message_ptr motion{dbus_message_new_method_call(service, session_.c_str(), session_interface,
                                                        "NotifyPointerMotion")};
        dbus_message_append_args(motion.get(), DBUS_TYPE_DOUBLE, &dx, DBUS_TYPE_DOUBLE, &dy,
                                 DBUS_TYPE_INVALID);
        dbus_message_set_no_reply(motion.get(), TRUE);
        if (dbus_connection_send(bus_.get(), motion.get(), nullptr) == FALSE) {
            throw std::runtime_error("out of memory sending a motion");
        }
    }

    void flush() { dbus_connection_flush(bus_.get()); }

    // A property read that mutter answers from its main loop, after the
    // calls before it.
    void settle()
    {
        message_ptr get{dbus_message_new_method_call(service, session_.c_str(),
                                                     "org.freedesktop.DBus.Properties", "Get")};
        const char* interface = session_interface;
        const char* property = "SessionId";
        dbus_message_append_args(get.get(), DBUS_TYPE_STRING, &interface, DBUS_TYPE_STRING, &property,
                                 DBUS_TYPE_INVALID);
        call(std::move(get));
    }

private:
    message_ptr call(message_ptr message)
    {
        error_holder error;
        message_ptr reply{
            dbus_connection_send_with_reply_and_block(bus_.get(), message.get(), 30000, error.get())};
        if (!reply) {
            error.raise(std::string{"calling "} + dbus_message_get_member(message.get()));
        }
        return reply;
    }

    std::unique_ptr<DBusConnection, connection_deleter> bus_;
    std::string session_;
};

}  // namespace

int run_pointer_injector()
{
    try {
        remote_desktop desktop;
        std::cout << "ready" << std::endl;
        for (std::string line; std::getline(std::cin, line);) {
            int motions = 0;
            int width = 0;
            int height = 0;
            int pace_ms = 0;
            if (std::sscanf(line.c_str(), "sweep %d %d %d %d", &motions, &width, &height, &pace_ms) < 3 ||
                motions < 1 || pace_ms < 0) {
                throw std::runtime_error("bad command: " + line);
            }
            // The top left corner first: the pointer stops at the screen's edge.
            desktop.move(-4.0 * width, -4.0 * height);
            const int columns = std::max(1, static_cast<int>(std::lround(std::sqrt(motions * 16.0 / 9.0))));
            const int rows = (motions + columns - 1) / columns;
            const double step_x = static_cast<double>(width) / columns;
            const double step_y = static_cast<double>(height) / rows;
            desktop.move(step_x / 2, step_y / 2);
            const auto pace = std::chrono::milliseconds{pace_ms};
            auto due = std::chrono::steady_clock::now();
            for (int k = 1; k < motions; ++k) {
                if (pace_ms > 0) {
                    desktop.flush();
                    due += pace;
                    std::this_thread::sleep_until(due);
                }
                // Back and forth along each row, down a row at its end.
                const bool row_ends = k % columns == 0;
                const bool forwards = (k / columns) % 2 == 0;
                desktop.move(row_ends ? 0.0 : (forwards ? step_x : -step_x), row_ends ? step_y : 0.0);
            }
            desktop.settle();
            std::cout << "swept" << std::endl;
        }
        return 0;
    } catch (const std::exception& error) {
        std::cerr << "bench_x11_compositor inject: " << error.what() << '\n';
        return 1;
    }
}

}  // namespace bench_x11
