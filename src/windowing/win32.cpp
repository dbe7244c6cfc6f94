// SPDX-License-Identifier: MIT
// The Win32 backend of the windowing layer: its operations, the window
// class, timers and the message loop. What a square is on Windows, and why:
// win32_backend.h.
//
// The main window is a hidden top-level window that owns every other window
// (the tiles the squares are drawn in), so that destroying it takes them
// all. A square's settings are kept in the program's record as the prank
// makes them; the squares are drawn into their tiles when the tick
// schedules its successor or control returns to the loop. Input and timers
// are picked out of the message loop itself rather than the window
// procedure: handlers then run in run_event_loop's own frame, and whatever
// they throw leaves through it instead of through system code. The screen
// is the virtual screen, which holds every monitor, and places count from
// its top-left corner.
#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>

#include "win32_backend.h"

namespace windowing::win32 {
namespace {

constexpr wchar_t class_name[] = L"dead-pixels";

using timer_clock = std::chrono::steady_clock;

std::string describe(DWORD code)
{
    // Windows' text for no error is "The operation completed successfully"
    // (Wine's: "Success"), which would read as if nothing had failed.
    if (code == 0) {
        return "Windows gave no reason for it (no error code)";
    }
    char text[512] = {};
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                                  0, text, sizeof text, nullptr);
    while (length > 0 && (text[length - 1] == '\r' || text[length - 1] == '\n' || text[length - 1] == ' ' ||
                          text[length - 1] == '.')) {
        --length;
    }
    std::string message = length > 0 ? std::string(text, length) : std::string("no reason given");
    return message + " (error " + std::to_string(code) + ")";
}

struct library_deleter {
    void operator()(HMODULE m) const noexcept { FreeLibrary(m); }
};
using unique_library = std::unique_ptr<std::remove_pointer_t<HMODULE>, library_deleter>;

LRESULT CALLBACK window_procedure(HWND w, UINT message, WPARAM wparam, LPARAM lparam);

class window_class {
public:
    explicit window_class(HINSTANCE instance) : instance_(instance)
    {
        WNDCLASSEXW description{};
        description.cbSize = sizeof description;
        description.lpfnWndProc = window_procedure;
        description.hInstance = instance;
        description.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
        description.lpszClassName = class_name;
        atom_ = RegisterClassExW(&description);
        if (atom_ == 0) {
            fail("cannot register the window class");
        }
    }
    ~window_class() { UnregisterClassW(class_name, instance_); }
    window_class(const window_class&) = delete;
    window_class& operator=(const window_class&) = delete;

    ATOM atom() const { return atom_; }
    HINSTANCE instance() const { return instance_; }

private:
    HINSTANCE instance_;
    ATOM atom_ = 0;
};

struct pending_call {
    const callback* call;
    timer_clock::time_point due;
};

// The one application this backend serves. Members are declared in the
// order they may be freed last to first: the class outlives every window,
// and the tiles' bitmaps outlive the windows that show them.
struct application {
    std::optional<window_class> klass;
    squares_on_screen squares;
    std::unordered_map<UINT_PTR, pending_call> timers;
    UINT_PTR last_timer = 0;
    const handler* on_escape = nullptr;
    unique_window root;

    application() = default;
    application(const application&) = delete;
    application& operator=(const application&) = delete;
    // The root goes first, while everything its windows use is still there;
    // its WM_NCDESTROY clears the rest.
    ~application() { root.reset(); }

    // Called from the root's WM_NCDESTROY, after its owned windows are gone.
    void forget_root()
    {
        (void)root.release();
        on_escape = nullptr;
        timers.clear();
        forget_tiles(squares);
        squares = squares_on_screen{};
    }
};

application app;

bool is_ours(HWND w)
{
    DWORD process = 0;
    return w != nullptr && app.klass && IsWindow(w) && GetWindowThreadProcessId(w, &process) != 0 &&
           process == GetCurrentProcessId() && GetClassLongPtrW(w, GCW_ATOM) == app.klass->atom();
}

void check_running()
{
    if (!app.root) {
        throw failure("the main window is gone");
    }
}

void check_main_window(window w)
{
    check_running();
    if (w != main_handle) {
        throw failure("not the main window");
    }
}

void show_new_squares()
{
    show_new_squares(app.squares, tile_owner{app.root.get(), app.klass->instance(), class_name});
}

template <typename Function>
Function find_function(HMODULE module, const char* name)
{
    // Through void(*)(), the one cast between function types that is
    // explicitly allowed to be lossless.
    return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

// So that one pixel is one pixel of the screen, not a scaled one. Each API
// is looked up at run time because each exists only from some Windows version
// on; on failure (too old, or already set by a manifest) the next is tried,
// and where none works the program runs DPI-unaware, which is merely blurry.
void declare_dpi_awareness()
{
    const HMODULE user32 = GetModuleHandleW(L"user32.dll");
    if (user32 != nullptr) {
        using set_context_function = BOOL(WINAPI*)(DPI_AWARENESS_CONTEXT);
        if (const auto set_context =
                find_function<set_context_function>(user32, "SetProcessDpiAwarenessContext")) {
            if (set_context(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2) ||
                set_context(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE)) {
                return;
            }
        }
    }
    if (const unique_library shcore{LoadLibraryExW(L"shcore.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32)}) {
        using set_awareness_function = HRESULT(WINAPI*)(int);
        constexpr int per_monitor_aware = 2;  // PROCESS_PER_MONITOR_DPI_AWARE
        if (const auto set_awareness =
                find_function<set_awareness_function>(shcore.get(), "SetProcessDpiAwareness")) {
            if (SUCCEEDED(set_awareness(per_monitor_aware))) {
                return;
            }
        }
    }
    if (user32 != nullptr) {
        using set_aware_function = BOOL(WINAPI*)();
        if (const auto set_aware = find_function<set_aware_function>(user32, "SetProcessDPIAware")) {
            set_aware();
        }
    }
}

UINT timer_period(timer_clock::duration delay)
{
    const auto milliseconds = std::chrono::ceil<std::chrono::milliseconds>(delay).count();
    return static_cast<UINT>(std::clamp<long long>(milliseconds, USER_TIMER_MINIMUM, USER_TIMER_MAXIMUM));
}

void run_timer(UINT_PTR id)
{
    const HWND root = app.root.get();
    const auto found = app.timers.find(id);
    if (found == app.timers.end()) {
        KillTimer(root, id);
        return;
    }
    const timer_clock::time_point now = timer_clock::now();
    if (now < found->second.due) {
        // System timers tick coarsely and may come a little early.
        if (SetTimer(root, id, timer_period(found->second.due - now), nullptr) == 0) {
            fail("cannot restart a timer");
        }
        return;
    }
    const callback* const call = found->second.call;
    KillTimer(root, id);
    app.timers.erase(found);
    (*call)();
}

// Handles the messages the layer promises handlers for. Returns false for
// every other message, which then goes to the window procedure.
bool take(const MSG& message)
{
    switch (message.message) {
    case WM_KEYDOWN:
    case WM_SYSKEYDOWN: {  // WM_SYSKEYDOWN while Alt is held
        // Bit 30 set: the key was down already, this is auto-repeat.
        const bool is_repeat = (message.lParam & (LPARAM{1} << 30)) != 0;
        const handler* const on_escape = app.on_escape;
        if (message.wParam != VK_ESCAPE || is_repeat || on_escape == nullptr || !is_ours(message.hwnd)) {
            return false;
        }
        (*on_escape)(event{main_handle});
        return true;
    }
    case WM_LBUTTONDOWN: {
        // Windows already sends it for the primary button, swapped or not.
        // A tile takes the mouse only where its pixels are opaque: the press
        // is on a square, the newest there being the one on top.
        if (!is_ours(message.hwnd)) {
            return false;
        }
        const tile* const t = tile_of(message.hwnd);
        if (t == nullptr) {
            return false;
        }
        const auto x = static_cast<short>(LOWORD(message.lParam));  // client coordinates, signed
        const auto y = static_cast<short>(HIWORD(message.lParam));
        const auto pressed = app.squares.record.press_at(t->place.x + x, t->place.y + y, app.squares.drawn);
        if (!pressed) {
            return false;
        }
        (*pressed->on_press)(event{pressed->square});
        return true;
    }
    case WM_TIMER:
        // A zero lParam: a timer of ours, not one with its own procedure.
        if (message.hwnd == nullptr || message.hwnd != app.root.get() || message.lParam != 0) {
            return false;
        }
        run_timer(message.wParam);
        return true;
    default:
        return false;
    }
}

LRESULT CALLBACK window_procedure(HWND w, UINT message, WPARAM wparam, LPARAM lparam)
{
    switch (message) {
    case WM_MOUSEACTIVATE:
        // A click must not activate a window that is never to be active, but
        // it must still arrive.
        if ((GetWindowLongPtrW(w, GWL_EXSTYLE) & WS_EX_NOACTIVATE) != 0) {
            return MA_NOACTIVATE;
        }
        break;
    case WM_NCDESTROY:
        if (w == app.root.get()) {
            app.forget_root();
        }
        break;
    default:
        break;
    }
    return DefWindowProcW(w, message, wparam, lparam);
}

window open_main_window()
{
    if (app.root) {
        throw failure("the application is already running");
    }
    declare_dpi_awareness();
    if (!app.klass) {
        app.klass.emplace(GetModuleHandleW(nullptr));
    }
    // Never shown: it only owns the tiles and carries the timers.
    const HWND root = CreateWindowExW(0, class_name, L"dead-pixels", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                                      app.klass->instance(), nullptr);
    if (root == nullptr) {
        fail("cannot create the main window");
    }
    app.root.reset(root);
    return main_handle;
}

void hide(window w)
{
    check_running();
    redraw_places(app.squares, app.squares.record.hide(w, app.squares.drawn));
}

void bind_escape(window main_window, const handler& on_escape)
{
    check_main_window(main_window);
    app.on_escape = &on_escape;
}

window create_toplevel(window owner)
{
    check_main_window(owner);
    return app.squares.record.add();  // nowhere yet, unpainted, unbound
}

}  // namespace

void fail(const char* what, DWORD code)
{
    throw failure(std::string(what) + ": " + describe(code));
}

box read_virtual_screen()
{
    // In the coordinates SetWindowPos takes: physical pixels, since the
    // process is DPI aware.
    const box screen{GetSystemMetrics(SM_XVIRTUALSCREEN), GetSystemMetrics(SM_YVIRTUALSCREEN),
                     GetSystemMetrics(SM_CXVIRTUALSCREEN), GetSystemMetrics(SM_CYVIRTUALSCREEN)};
    if (screen.empty()) {
        throw failure("cannot read the size of the screen");
    }
    return screen;
}

namespace {

screen_size screen_size_of(window /*w*/)
{
    check_running();
    // Every monitor's, so that each of them gets squares.
    const box screen = read_virtual_screen();
    return {screen.width, screen.height};
}

void set_geometry(window w, int x, int y, int width, int height)
{
    // (x, y) count from the virtual screen's top-left corner, as its size
    // does; read anew, as monitors come and go. The record keeps where that
    // is on the desktop, so that a square stays on its monitor.
    const box screen = read_virtual_screen();
    check_running();
    redraw_places(app.squares, app.squares.record.set_geometry(w, {screen.x + x, screen.y + y, width, height},
                                                               app.squares.drawn));
}

void set_override_redirect(window w)
{
    // Every tile is a borderless tool window that is never activated: no
    // task bar button, no Alt+Tab entry, and neither moved, sized nor
    // closed from the keyboard (Alt+Space, Alt+F4).
    check_running();
    (void)app.squares.record.index_of(w);
}

void set_always_on_top(window w)
{
    // Every tile is top-most.
    check_running();
    (void)app.squares.record.index_of(w);
}

void set_background(window w, colour c)
{
    check_running();
    redraw_places(app.squares, app.squares.record.set_background(w, c, app.squares.drawn));
}

void bind_primary_button(window w, const handler& on_press)
{
    // A press lands on whatever square is under it: nothing to draw again.
    check_running();
    app.squares.record.bind_primary_button(w, on_press);
}

void schedule_once(window main_window, std::chrono::milliseconds delay, const callback& call)
{
    check_main_window(main_window);
    show_new_squares();
    const HWND root = app.root.get();
    if (++app.last_timer == 0) {  // zero is no timer id
        ++app.last_timer;
    }
    const UINT_PTR id = app.last_timer;
    const timer_clock::time_point now = timer_clock::now();
    app.timers.insert_or_assign(id, pending_call{&call, now + delay});
    // A timer on the root dies with it, so a pending one keeps nothing alive.
    if (SetTimer(root, id, timer_period(delay), nullptr) == 0) {
        const DWORD code = GetLastError();
        app.timers.erase(id);
        fail("cannot start a timer", code);
    }
}

void run_event_loop(window main_window)
{
    check_main_window(main_window);
    while (app.root) {
        // What the handlers made since the last schedule_once.
        if (app.squares.drawn < app.squares.record.size()) {
            show_new_squares();
        }
        MSG message{};
        const BOOL got = GetMessageW(&message, nullptr, 0, 0);
        if (got == -1) {
            fail("cannot read the message queue");
        }
        if (got == 0) {
            // Pass the request on, as a nested loop should.
            PostQuitMessage(static_cast<int>(message.wParam));
            throw failure("told to quit while the main window is still there");
        }
        if (!take(message)) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
    }
}

void destroy(window main_window)
{
    if (main_window != main_handle || !app.root) {
        throw failure("the main window is already destroyed");
    }
    // The tiles go first; the root's WM_NCDESTROY then clears the rest.
    if (!DestroyWindow(app.root.get())) {
        fail("cannot destroy the main window");
    }
}

}  // namespace
}  // namespace windowing::win32

namespace windowing {

const backend win32_backend{
    .open_main_window = win32::open_main_window,
    .hide = win32::hide,
    .bind_escape = win32::bind_escape,
    .create_toplevel = win32::create_toplevel,
    .screen_size_of = win32::screen_size_of,
    .set_geometry = win32::set_geometry,
    .set_override_redirect = win32::set_override_redirect,
    .set_always_on_top = win32::set_always_on_top,
    .set_background = win32::set_background,
    .bind_primary_button = win32::bind_primary_button,
    .schedule_once = win32::schedule_once,
    .run_event_loop = win32::run_event_loop,
    .destroy = win32::destroy,
};

}  // namespace windowing
