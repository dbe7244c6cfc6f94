// SPDX-License-Identifier: MIT
// Drives the Win32 backend of the windowing layer on its own, for the Wine
// test: windows of known places and colours, one kept hidden, timers, the
// DPI awareness it declares, the monitors it sees, and what the layer does
// once the main window is gone. It says what it asked for and what happened
// on standard output, one fact a line, and stops when one of its windows is
// clicked. Given "many N", it makes N squares over the screen instead and
// says what that costs the process in windows and in USER and GDI objects;
// given "idle", it opens the main window alone, says the size of the screen
// and waits until it is ended.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "windowing/windowing.h"

namespace {

using namespace std::chrono_literals;

struct planned_window {
    int x, y, width, height;
    windowing::colour colour;
};

constexpr planned_window shown[] = {
    {100, 50, 40, 30, {255, 0, 0}},
    {300, 200, 10, 10, {0, 255, 0}},
    {500, 400, 25, 25, {40, 80, 160}},
};
constexpr planned_window kept_hidden = {600, 100, 30, 30, {255, 255, 255}};

void print_window(const char* kind, int index, const planned_window& w)
{
    std::cout << kind << ' ' << index << ' ' << w.x << ' ' << w.y << ' ' << w.width << ' ' << w.height << ' '
              << int{w.colour.red} << ' ' << int{w.colour.green} << ' ' << int{w.colour.blue} << std::endl;
}

// The process's DPI awareness as DPI_AWARENESS numbers it (2: per monitor),
// or -1 where Windows is too old to say.
int dpi_awareness()
{
    const HMODULE user32 = GetModuleHandleW(L"user32.dll");
    using get_context_function = DPI_AWARENESS_CONTEXT(WINAPI*)();
    using get_awareness_function = int(WINAPI*)(DPI_AWARENESS_CONTEXT);
    const auto get_context = reinterpret_cast<get_context_function>(
        reinterpret_cast<void (*)()>(GetProcAddress(user32, "GetThreadDpiAwarenessContext")));
    const auto get_awareness = reinterpret_cast<get_awareness_function>(
        reinterpret_cast<void (*)()>(GetProcAddress(user32, "GetAwarenessFromDpiAwarenessContext")));
    return get_context != nullptr && get_awareness != nullptr ? get_awareness(get_context()) : -1;
}

// "monitor left top right bottom", and "primary" after the primary's, in
// the coordinates of SetWindowPos.
BOOL CALLBACK print_monitor(HMONITOR handle, HDC, LPRECT, LPARAM)
{
    MONITORINFO info{};
    info.cbSize = sizeof info;
    if (GetMonitorInfoW(handle, &info) == 0) {
        std::cout << "monitor unreadable" << std::endl;
        return TRUE;
    }
    const RECT& r = info.rcMonitor;
    std::cout << "monitor " << r.left << ' ' << r.top << ' ' << r.right << ' ' << r.bottom
              << ((info.dwFlags & MONITORINFOF_PRIMARY) != 0 ? " primary" : "") << std::endl;
    return TRUE;
}

// Whether the call throws windowing::failure, as a line.
void report(const char* what, const std::function<void()>& call)
{
    try {
        call();
        std::cout << what << ": ok" << std::endl;
    } catch (const windowing::failure&) {
        std::cout << what << ": failure" << std::endl;
    }
}

BOOL CALLBACK count_window(HWND, LPARAM count)
{
    ++*reinterpret_cast<int*>(count);
    return TRUE;
}

// "objects <windows> <USER objects> <GDI objects>": the windows of this
// thread, and what Windows counts for the process.
void print_objects()
{
    int windows = 0;
    EnumThreadWindows(GetCurrentThreadId(), count_window, reinterpret_cast<LPARAM>(&windows));
    std::cout << "objects " << windows << ' ' << GetGuiResources(GetCurrentProcess(), GR_USEROBJECTS) << ' '
              << GetGuiResources(GetCurrentProcess(), GR_GDIOBJECTS) << std::endl;
}

// Squares as the prank makes them, count of them at random places (the same
// in every run), then shown; the objects before and after.
int make_many(int count)
{
    const windowing::window root = windowing::open_main_window();
    windowing::hide(root);
    const auto [width, height] = windowing::screen_size_of(root);
    print_objects();
    const windowing::handler on_press = [&](const windowing::event&) { windowing::destroy(root); };
    const windowing::callback nothing = [] {};
    std::mt19937 random{22};
    const auto draw = [&random](int lowest, int highest) {
        return std::uniform_int_distribution<int>{lowest, highest}(random);
    };
    for (int i = 0; i < count; ++i) {
        const windowing::window w = windowing::create_toplevel(root);
        const int side = draw(3, 15);
        windowing::set_geometry(w, draw(0, width), draw(0, height), side, side);
        windowing::set_override_redirect(w);
        windowing::set_always_on_top(w);
        windowing::set_background(w, windowing::black);
        windowing::bind_primary_button(w, on_press);
    }
    // All shown at once: under Wine each showing of a tile reshapes its X
    // window, which takes longer the more squares it holds.
    windowing::schedule_once(root, std::chrono::hours{1}, nothing);
    print_objects();
    std::cout << "ready" << std::endl;
    windowing::run_event_loop(root);
    std::cout << "loop ended" << std::endl;
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    try {
        if (argc == 3 && std::string{argv[1]} == "many") {
            return make_many(std::atoi(argv[2]));
        }
        if (argc == 2 && std::string{argv[1]} == "idle") {
            const windowing::window root = windowing::open_main_window();
            windowing::hide(root);
            const auto [width, height] = windowing::screen_size_of(root);
            std::cout << "screen " << width << ' ' << height << std::endl;
            windowing::run_event_loop(root);
            return 0;
        }
        const windowing::window root = windowing::open_main_window();
        windowing::hide(root);
        const auto [width, height] = windowing::screen_size_of(root);
        std::cout << "screen " << width << ' ' << height << std::endl;
        std::cout << "dpi awareness " << dpi_awareness() << std::endl;
        EnumDisplayMonitors(nullptr, nullptr, print_monitor, 0);

        std::vector<windowing::window> windows;
        const windowing::handler on_press = [&](const windowing::event& event) {
            for (std::size_t i = 0; i < windows.size(); ++i) {
                if (windows[i] == event.target) {
                    std::cout << "pressed " << i << std::endl;
                }
            }
            windowing::destroy(root);
        };
        for (const planned_window& planned : shown) {
            const windowing::window w = windowing::create_toplevel(root);
            windowing::set_geometry(w, planned.x, planned.y, planned.width, planned.height);
            windowing::set_override_redirect(w);
            windowing::set_always_on_top(w);
            windowing::set_background(w, planned.colour);
            windowing::bind_primary_button(w, on_press);
            print_window("window", static_cast<int>(windows.size()), planned);
            windows.push_back(w);
        }
        const windowing::window hidden = windowing::create_toplevel(root);
        windowing::set_geometry(hidden, kept_hidden.x, kept_hidden.y, kept_hidden.width, kept_hidden.height);
        windowing::set_background(hidden, kept_hidden.colour);
        windowing::hide(hidden);
        print_window("hidden", 0, kept_hidden);

        const auto started = std::chrono::steady_clock::now();
        const auto tell = [started](const char* name) {
            const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - started);
            std::cout << "timer " << name << ' ' << elapsed.count() << std::endl;
        };
        const windowing::callback at_300 = [&] { tell("300"); };
        const windowing::callback at_100 = [&] { tell("100"); };
        // The same callback twice: it runs twice.
        const windowing::callback twice = [&] { tell("twice"); };
        // Still pending when the main window goes: it must not hold the loop.
        const windowing::callback never = [&] { tell("never"); };
        windowing::schedule_once(root, 300ms, at_300);
        windowing::schedule_once(root, 100ms, at_100);
        windowing::schedule_once(root, 150ms, twice);
        windowing::schedule_once(root, 200ms, twice);
        windowing::schedule_once(root, 60s, never);
        std::cout << "ready" << std::endl;

        windowing::run_event_loop(root);
        std::cout << "loop ended" << std::endl;

        report("destroy again", [&] { windowing::destroy(root); });
        report("create after destroy", [&] { windowing::create_toplevel(root); });
        report("geometry after destroy", [&] { windowing::set_geometry(windows.front(), 0, 0, 5, 5); });
        report("open again", [] { windowing::destroy(windowing::open_main_window()); });
    } catch (const windowing::failure& error) {
        std::cerr << "backend_probe: " << error.what() << '\n';
        return 1;
    }
    return 0;
}
