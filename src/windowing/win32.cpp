// SPDX-License-Identifier: MIT
// The Win32 backend of the windowing layer.
//
// The main window is a hidden top-level window that owns every other window,
// so that destroying it takes them all. Input and timers are picked out of
// the message loop itself rather than the window procedure: handlers then run
// in run_event_loop's own frame, and whatever they throw leaves through it
// instead of through system code. Per-window state lives in the window: the
// primary-button handler in GWLP_USERDATA, the background brush and the
// "kept hidden" mark in the class's extra window bytes. Brushes are shared,
// one per colour, and freed with the main window. The screen is the virtual
// screen, which holds every monitor, and places count from its top-left
// corner.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "windowing/backend.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>

namespace windowing::win32 {
namespace {

constexpr wchar_t class_name[] = L"dead-pixels";

// Posted to every new window: it shows itself when the event loop gets to
// it, which is after whatever the caller set up right after creating it.
constexpr UINT show_message = WM_APP + 1;

// The class's extra window bytes.
constexpr int brush_offset = 0;
constexpr int hidden_offset = sizeof(LONG_PTR);
constexpr int extra_bytes = 2 * sizeof(LONG_PTR);

using timer_clock = std::chrono::steady_clock;

std::string describe(DWORD code)
{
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

// The default argument reads the error code at the call site, before
// anything else can overwrite it.
[[noreturn]] void fail(const char* what, DWORD code = GetLastError())
{
    throw failure(std::string(what) + ": " + describe(code));
}

struct window_destroyer {
    void operator()(HWND w) const noexcept { DestroyWindow(w); }
};
using unique_window = std::unique_ptr<std::remove_pointer_t<HWND>, window_destroyer>;

struct brush_deleter {
    void operator()(HBRUSH b) const noexcept { DeleteObject(b); }
};
using unique_brush = std::unique_ptr<std::remove_pointer_t<HBRUSH>, brush_deleter>;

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
        description.cbWndExtra = extra_bytes;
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
// and the brushes outlive the windows painted with them.
struct application {
    std::optional<window_class> klass;
    std::map<COLORREF, unique_brush> brushes;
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
        brushes.clear();
    }
};

application app;

HWND to_hwnd(window w)
{
    return reinterpret_cast<HWND>(static_cast<std::uintptr_t>(w));
}

window to_window(HWND w)
{
    return static_cast<window>(reinterpret_cast<std::uintptr_t>(w));
}

bool is_ours(HWND w)
{
    DWORD process = 0;
    return w != nullptr && app.klass && IsWindow(w) && GetWindowThreadProcessId(w, &process) != 0 &&
           process == GetCurrentProcessId() && GetClassLongPtrW(w, GCW_ATOM) == app.klass->atom();
}

HWND ours(window w)
{
    const HWND handle = to_hwnd(w);
    if (!is_ours(handle)) {
        throw failure("not a window of this application, or already destroyed");
    }
    return handle;
}

HWND main_window_of(window w)
{
    const HWND handle = to_hwnd(w);
    if (handle == nullptr || handle != app.root.get()) {
        throw failure("not the main window, or already destroyed");
    }
    return handle;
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

void set_long(HWND w, int offset, LONG_PTR value, const char* what)
{
    // Zero is both a valid old value and the failure value: only the last
    // error tells them apart.
    SetLastError(0);
    if (SetWindowLongPtrW(w, offset, value) == 0 && GetLastError() != 0) {
        fail(what);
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
        (*on_escape)(event{to_window(message.hwnd)});
        return true;
    }
    case WM_LBUTTONDOWN: {
        if (!is_ours(message.hwnd)) {
            return false;
        }
        const auto* const on_press =
            reinterpret_cast<const handler*>(GetWindowLongPtrW(message.hwnd, GWLP_USERDATA));
        if (on_press == nullptr) {
            return false;
        }
        (*on_press)(event{to_window(message.hwnd)});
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
    case show_message:
        if (GetWindowLongPtrW(w, hidden_offset) == 0) {
            ShowWindow(w, SW_SHOWNOACTIVATE);
        }
        return 0;
    case WM_MOUSEACTIVATE:
        // A click must not activate a window that is never to be active, but
        // it must still arrive.
        if ((GetWindowLongPtrW(w, GWL_EXSTYLE) & WS_EX_NOACTIVATE) != 0) {
            return MA_NOACTIVATE;
        }
        break;
    case WM_ERASEBKGND:
        if (auto* const brush = reinterpret_cast<HBRUSH>(GetWindowLongPtrW(w, brush_offset))) {
            RECT area{};
            GetClientRect(w, &area);
            FillRect(reinterpret_cast<HDC>(wparam), &area, brush);
            return 1;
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
    // Never shown: it only owns the other windows and carries the timers.
    const HWND root = CreateWindowExW(0, class_name, L"dead-pixels", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                                      app.klass->instance(), nullptr);
    if (root == nullptr) {
        fail("cannot create the main window");
    }
    app.root.reset(root);
    return to_window(root);
}

void hide(window w)
{
    const HWND handle = ours(w);
    set_long(handle, hidden_offset, 1, "cannot mark a window hidden");
    ShowWindow(handle, SW_HIDE);  // returns the old visibility, not an error
}

void bind_escape(window main_window, const handler& on_escape)
{
    main_window_of(main_window);
    app.on_escape = &on_escape;
}

window create_toplevel(window owner)
{
    const HWND owner_handle = ours(owner);
    // An owned window never gets a task bar button and is destroyed with its
    // owner. Until set_geometry it has a size of its own, not a zero one.
    unique_window created{CreateWindowExW(0, class_name, L"", WS_POPUP, 0, 0, 1, 1, owner_handle, nullptr,
                                          app.klass->instance(), nullptr)};
    if (!created) {
        fail("cannot create a window");
    }
    if (!PostMessageW(created.get(), show_message, 0, 0)) {
        fail("cannot queue a new window for showing");
    }
    return to_window(created.release());
}

// The virtual screen: the smallest rectangle that holds every monitor, in the
// coordinates SetWindowPos takes (physical pixels, since the process is DPI
// aware). The primary monitor's top-left corner is (0, 0) there, so the
// virtual screen's left and top are negative where a monitor lies left of or
// above it.
struct virtual_screen {
    int left = 0;
    int top = 0;
    int width = 0;
    int height = 0;
};

virtual_screen read_virtual_screen()
{
    const virtual_screen screen{GetSystemMetrics(SM_XVIRTUALSCREEN), GetSystemMetrics(SM_YVIRTUALSCREEN),
                                GetSystemMetrics(SM_CXVIRTUALSCREEN), GetSystemMetrics(SM_CYVIRTUALSCREEN)};
    if (screen.width <= 0 || screen.height <= 0) {
        throw failure("cannot read the size of the screen");
    }
    return screen;
}

screen_size screen_size_of(window w)
{
    ours(w);
    // Every monitor's, so that each of them gets squares.
    const virtual_screen screen = read_virtual_screen();
    return {screen.width, screen.height};
}

void set_geometry(window w, int x, int y, int width, int height)
{
    const HWND handle = ours(w);
    if (width <= 0 || height <= 0) {
        throw failure("a window needs a positive width and height");
    }
    // (x, y) count from the virtual screen's top-left corner, as its size
    // does; read anew, as monitors come and go.
    const virtual_screen screen = read_virtual_screen();
    // A popup has no frame: its window rectangle is its client area.
    if (!SetWindowPos(handle, nullptr, screen.left + x, screen.top + y, width, height,
                      SWP_NOZORDER | SWP_NOOWNERZORDER | SWP_NOACTIVATE)) {
        fail("cannot place a window");
    }
}

void set_override_redirect(window w)
{
    const HWND handle = ours(w);
    // A popup is already undecorated. A tool window has no task bar button
    // and no Alt+Tab entry; a window that is never activated can be neither
    // moved, sized nor closed from the keyboard (Alt+Space, Alt+F4).
    SetLastError(0);
    const LONG_PTR style = GetWindowLongPtrW(handle, GWL_EXSTYLE);
    if (style == 0 && GetLastError() != 0) {
        fail("cannot read a window's style");
    }
    set_long(handle, GWL_EXSTYLE, style | WS_EX_TOOLWINDOW | WS_EX_NOACTIVATE,
             "cannot change a window's style");
    // Style changes take effect with the next SetWindowPos.
    if (!SetWindowPos(
            handle, nullptr, 0, 0, 0, 0,
            SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOOWNERZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED)) {
        fail("cannot apply a window's style");
    }
}

void set_always_on_top(window w)
{
    const HWND handle = ours(w);
    if (!SetWindowPos(handle, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE)) {
        fail("cannot keep a window on top");
    }
}

void set_background(window w, colour c)
{
    const HWND handle = ours(w);
    const COLORREF key = RGB(c.red, c.green, c.blue);
    auto found = app.brushes.find(key);
    if (found == app.brushes.end()) {
        unique_brush brush{CreateSolidBrush(key)};
        if (!brush) {
            fail("cannot create a brush");
        }
        found = app.brushes.emplace(key, std::move(brush)).first;
    }
    set_long(handle, brush_offset, reinterpret_cast<LONG_PTR>(found->second.get()),
             "cannot set a background");
    InvalidateRect(handle, nullptr, TRUE);
}

void bind_primary_button(window w, const handler& on_press)
{
    // Windows already sends WM_LBUTTONDOWN for the primary button, swapped
    // or not.
    set_long(ours(w), GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&on_press), "cannot bind the primary button");
}

void schedule_once(window main_window, std::chrono::milliseconds delay, const callback& call)
{
    const HWND root = main_window_of(main_window);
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
    const HWND root = to_hwnd(main_window);
    while (root != nullptr && root == app.root.get()) {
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
    const HWND root = to_hwnd(main_window);
    if (root == nullptr || root != app.root.get()) {
        throw failure("the main window is already destroyed");
    }
    // Owned windows go first; the root's WM_NCDESTROY then clears the rest.
    if (!DestroyWindow(root)) {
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
