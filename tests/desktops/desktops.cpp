// SPDX-License-Identifier: MIT
// The desktops the program is tested on (see desktops.h).
#include "desktops.h"

#include <signal.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <stdexcept>

#include "compositor_starts.h"
#include "x_client.h"
#include "x_picture.h"

namespace desktop_test {
namespace {

using namespace std::chrono_literals;

// A tool's configured path, or a failure saying which package brings it.
std::string tool(const char* configured_path, const std::string& what)
{
    // An unset path, an empty one and one this process may not execute all fail alike, so a
    // missing tool is named here and not by a later failed start.
    if (configured_path == nullptr || *configured_path == '\0' || ::access(configured_path, X_OK) != 0) {
        throw std::runtime_error(what + " is not installed (scripts/test installs it)");
    }
    return configured_path;
}

std::string read_file(const std::string& path)
{
    std::ifstream file{path, std::ios::binary};
    // A file that cannot be opened reads as an empty string, not as an error; the caller's parser
    // has to cope with that.
    return {std::istreambuf_iterator<char>{file}, std::istreambuf_iterator<char>{}};
}

// The tests' own Wayland client (desktop_client.cpp), one line per command.
class TestClient {
public:
    // Starts the program as a client of the compositor and returns only once it has said it is
    // ready, so command() can be used as soon as the object exists.
    TestClient(const HeadlessCompositor& compositor, const std::string& program)
    {
        Pipe commands = make_pipe();
        Pipe answers = make_pipe();
        SpawnRequest request;
        request.argv = {program};
        // The client takes commands on its standard input and answers on its standard output; its
        // standard error is appended to client.log, which keeps messages out of the answers.
        request.descriptors = {
            {0, commands.read_end.get()},
            {1, answers.write_end.get()},
            {2, ChildDescriptor::appended_file(compositor.runtime_dir().path() + "/client.log")}};
        process_.emplace(compositor.start_client(request));
        to_client_ = std::move(commands.write_end);
        // This process must give up its copy of the write end: while it stays open, a client that
        // dies would give no end of file, and the read below would sit out its 20 seconds.
        answers.write_end.reset();
        from_client_ = PipeReader{std::move(answers.read_end)};
        // No line at all and a wrong line both count as a failed start; the message quotes the
        // line, or "(nothing)" if there was none.
        const auto line = from_client_.read_line(deadline_in(20s));
        if (line != "ok ready") {
            throw std::runtime_error("the tests' Wayland client did not start: " +
                                     line.value_or("(nothing)"));
        }
    }

    // The answer's text after "ok"; throws with the client's error.
    std::string command(const std::string& line, Clock::duration limit = 30s)
    {
        // The newline ends the command, so the line itself must not contain one: a second line
        // would bring a second answer and put later answers out of step.
        const std::string text = line + "\n";
        if (::write(to_client_.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
            throw_errno("writing to the tests' Wayland client");
        }
        // Each command waits for its answer before the next can be sent, so the answers need no
        // numbering to be matched to their commands.
        const auto answer = from_client_.read_line(deadline_in(limit));
        if (!answer) {
            throw std::runtime_error("the tests' Wayland client did not answer \"" + line + "\"");
        }
        // Searching backwards from position 0 can match only at the very start. The space is part
        // of the match, so a bare "ok" is an error too; "ok ready" would return "ready".
        if (answer->rfind("ok ", 0) != 0) {
            throw std::runtime_error("the tests' Wayland client, at \"" + line + "\": " + *answer);
        }
        return answer->substr(3);
    }

private:
    // Members are destroyed in reverse order, so both pipe ends go before the process object does.
    // It is optional because the pipes must be made before the process can be started.
    std::optional<ChildProcess> process_;
    UniqueFd to_client_;
    PipeReader from_client_;
};

// ---------------------------------------------------------------------------
// Native Wayland: phoc and kwin, seen by screenshots.

class WaylandDesktop : public Desktop {
public:
    using Desktop::Desktop;

    // Takes a fresh screenshot and reads it against the colour last seen to cover the output,
    // leaving out a rectangle round the pointer.
    Scene look() override
    {
        // The pointer's image, if the compositor draws one, hangs down and to
        // the right of its position.
        const Rect pointer{static_cast<int>((pointer_x_ - 16) * scale()),
                           static_cast<int>((pointer_y_ - 16) * scale()), static_cast<int>(48 * scale()),
                           static_cast<int>(48 * scale())};
        // The rectangle is in output pixels, from 16 logical pixels before the pointer to 32
        // beyond it. At scale 1.5 a pointer parked at (639, 479) gives left 934, top 694 and sides
        // of 72.
        return analyse(screenshot(), under_squares_, {pointer});
    }

    void click(double x, double y) override
    {
        // The position is remembered only after the client has answered, since command() throws
        // otherwise; look() relies on it to leave out the pointer.
        client_->command("click " + coordinates(x, y));
        pointer_x_ = x;
        pointer_y_ = y;
    }

    void park_pointer() override
    {
        // Positions count from 0, so the last pixel of a 640 by 480 output is (639, 479).
        pointer_x_ = options_.width - 1;
        pointer_y_ = options_.height - 1;
        client_->command("move " + coordinates(pointer_x_, pointer_y_));
    }

    void show_fullscreen_window(Rgb colour) override
    {
        client_->command("fullscreen " + hex(colour).substr(1));  // rrggbb
        // This also makes the colour the new under_squares_, so later looks compare with the
        // window and no longer with the background.
        wait_until_covered(colour, "the fullscreen window");
    }

protected:
    // The client, its background shown and the pointer parked.
    void start_client(const std::string& client_copy)
    {
        // Call this only after compositor_ has started, and from the constructor of the class that
        // defines screenshot(): the wait below calls that virtual method, which is still pure
        // while WaylandDesktop itself is being constructed.
        client_.emplace(compositor_, client_copy);
        client_->command("input");
        client_->command("background " + hex(under_squares_).substr(1));
        wait_until_covered(under_squares_, "the background");
        park_pointer();
    }

    // Takes one screenshot after another until the colour is there. Time is checked only after a
    // picture has been judged, so at least one is always looked at.
    void wait_until_covered(Rgb colour, const std::string& what)
    {
        const auto deadline = deadline_in(30s);
        for (;;) {
            const Image shot = screenshot();
            // A point near the corner and the centre must both match exactly, at 640 by 480 (1, 1)
            // and (320, 240): a window still small or off to one side fails at one of them. The
            // width is tested first so that an empty picture is not sampled.
            if (shot.width > 2 && shot.at(1, 1) == colour &&
                shot.at(shot.width / 2, shot.height / 2) == colour) {
                // Set only once the colour has been seen, so a wait that times out leaves the
                // former value in force.
                under_squares_ = colour;
                return;
            }
            if (Clock::now() > deadline) {
                throw std::runtime_error(what + " (" + hex(colour) + ") never covered " + name_of(kind_) +
                                         "'s output");
            }
        }
    }

    std::string coordinates(double x, double y) const
    {
        // The stream's default of 6 significant digits would turn 1234.5678 into 1234.57; the
        // precision of 10 set below keeps it whole.
        std::ostringstream text;
        // Fractions of a pixel matter at a fractional scale.
        text.precision(10);
        // The logical size goes with each position, so the command itself says in what extent the
        // position lies: (10.5, 20) on the default output becomes "10.5 20 640 480".
        text << x << ' ' << y << ' ' << options_.width << ' ' << options_.height;
        return text.str();
    }

    // Empty until start_client(), because the client needs a running compositor. As a member of
    // the derived class it is destroyed before the base's compositor_.
    std::optional<TestClient> client_;
    double pointer_x_ = 0;
    double pointer_y_ = 0;
};

class Phoc : public WaylandDesktop {
public:
    explicit Phoc(const DesktopOptions& options) : WaylandDesktop(Kind::phoc, options)
    {
        const std::string phoc = tool(PHOC_PATH, "phoc");
        // Called only for its check: without grim the failure comes here, before the compositor is
        // started, and not at the first screenshot.
        tool(GRIM_PATH, "grim");
        std::ostringstream config;
        // The scale is fixed at 1 whatever the options say, so logical and output pixels are the
        // same on phoc only while options.scale keeps its default.
        config << "[core]\nxwayland=false\n\n[output:HEADLESS-1]\nmode=" << options.width << 'x'
               << options.height << "\nscale=1\n";
        const std::string config_path = compositor_.runtime_dir().write_file("phoc.ini", config.str());
        // The environment gives wlroots a virtual output drawn in software, lets it start without
        // input devices, and keeps GSettings in memory, away from the user's own settings.
        compositor_.start({
            .name = "phoc",
            .argv = {phoc, "--config", config_path, "-E", "@READY@"},
            .environment = {{"WLR_BACKENDS", "headless"},
                            {"WLR_RENDERER", "pixman"},
                            {"WLR_LIBINPUT_NO_DEVICES", "1"},
                            {"GSETTINGS_BACKEND", "memory"}},
            .session_bus = false,
        });
        // Last in the constructor: the compositor must be running, and screenshot() already
        // resolves to this class's version here.
        start_client(compositor_.runtime_dir().copy_program(DESKTOP_CLIENT_PATH, "dead-pixels-test-client"));
    }

private:
    // Runs grim afresh for each picture and takes the PPM from its standard output, so no file is
    // left behind.
    Image screenshot() override
    {
        Pipe out = make_pipe();
        SpawnRequest request;
        request.argv = {GRIM_PATH, "-t", "ppm", "-"};
        request.descriptors = {{0, dev_null_descriptor}, {1, out.write_end.get()}, {2, dev_null_descriptor}};
        ChildProcess grim = compositor_.start_client(request);
        // The read below ends only when every copy of the write end is closed, this process's
        // included.
        out.write_end.reset();
        PipeReader reader{std::move(out.read_end)};
        // One deadline covers both the reading and the exit, so the two together take at most 20
        // seconds.
        const auto deadline = deadline_in(20s);
        // Read before waiting for the exit: a 640 by 480 picture is 921,600 bytes of pixels, far
        // more than a pipe usually holds, so grim would block in writing and never exit.
        const std::string data = reader.read_to_eof(deadline);
        const ProcessEnd end = grim.wait_for_exit(deadline);
        // The exit status is judged before the data is parsed, so a grim that failed is reported
        // as such and not as a bad picture.
        if (end != exited_with(0)) {
            std::ostringstream why;
            why << "grim on phoc: " << end;
            throw std::runtime_error(why.str());
        }
        return parse_ppm(data);
    }
};

class Kwin : public WaylandDesktop {
public:
    explicit Kwin(const DesktopOptions& options) : WaylandDesktop(Kind::kwin, options)
    {
        const RuntimeDirectory& dir = compositor_.runtime_dir();
        // A plain copy: the installed binary carries a file capability
        // (cap_sys_resource) that a sandbox may refuse to execute.
        const std::string kwin =
            dir.copy_program(tool(KWIN_PATH, "kwin_wayland (package kwin-wayland)"), "kwin_wayland");
        // This path is used twice, as the desktop file's Exec and as the program started at the
        // end; the two must stay the same or kwin does not recognise the client.
        const std::string client = dir.copy_program(DESKTOP_CLIENT_PATH, "dead-pixels-test-client");
        // kwin offers fake input, and grants ScreenShot2, only to a program
        // whose desktop file asks for them; it finds the file by the
        // client's executable, which must be the file's Exec.
        dir.write_file(
            "share/applications/dead-pixels-test-client.desktop",
            "[Desktop Entry]\nType=Application\nName=dead-pixels test client\nNoDisplay=true\nExec=" +
                client +
                "\nX-KDE-Wayland-Interfaces=org_kde_kwin_fake_input\n"
                "X-KDE-DBUS-Restricted-Interfaces=org.kde.KWin.ScreenShot2\n");
        std::ostringstream scale;
        // A stream writes 1.5 as "1.5" and 1 as "1", where std::to_string would pad both to six
        // decimals.
        scale << options.scale;
        // The desktop file has to be written before this start. XDG_DATA_DIRS names the runtime
        // directory's share first, so that kwin finds it, and keeps /usr/share for the installed
        // data.
        compositor_.start({
            .name = "kwin_wayland",
            .argv = {kwin, "--virtual", "--no-lockscreen", "--no-global-shortcuts", "--no-kactivities",
                     "--width", std::to_string(options.width), "--height", std::to_string(options.height),
                     "--scale", scale.str(), "@READY@"},
            .environment = {{"XDG_DATA_DIRS", dir.path() + "/share:/usr/share"},
                            {"QT_QPA_PLATFORM", std::nullopt},
                            {"KDE_FULL_SESSION", std::nullopt}},
            // Its screenshots are on D-Bus.
            .session_bus = true,
        });
        start_client(client);
    }

private:
    Image screenshot() override
    {
        const std::string path = compositor_.runtime_dir().path() + "/shot.ppm";
        // command() returns only after the client's answer, so the file is not read before that.
        // Each shot uses the same path, so a picture lasts only until the next one.
        client_->command("shot " + path);
        return parse_ppm(read_file(path));
    }
};

// ---------------------------------------------------------------------------
// mutter: the program on XWayland, seen and clicked through the X server.

class Mutter : public Desktop {
public:
    explicit Mutter(const DesktopOptions& options) : Desktop(Kind::mutter, options)
    {
        // The server must be up before connect(), which takes the display's name and authority
        // file from the compositor.
        start_mutter(compositor_, tool(MUTTER_PATH, "mutter"), options.width, options.height);
        connect();
        // Whatever is on the root now is mutter's: its clients (by their
        // resource ids) are not the program, nor is the test's own.
        not_the_program_.insert(client_of(xcb_get_setup(connection_)->resource_id_base));
        // Taken once, before the program can have been started: any client with a window on the
        // root by now is shut out for good, windows it makes later included.
        for (const xcb_window_t window : stacking()) {
            not_the_program_.insert(client_of(window));
        }
    }

    ~Mutter() override
    {
        // This body runs before the base's compositor_ is destroyed, so the connection is closed
        // first.
        if (connection_ != nullptr) {
            xcb_disconnect(connection_);
        }
    }

    Mutter(const Mutter&) = delete;
    Mutter& operator=(const Mutter&) = delete;

    // What mutter composites of the program: its windows' pixels from the
    // X server, over what is under them (the pointer is not in it).
    Image screenshot() override
    {
        // Windows are chosen by client alone. program_windows() also asks for mapped
        // override-redirect ones, so the two need not agree on which windows count.
        Image picture = picture_of_windows(
            connection_, screen_->root,
            [this](xcb_window_t window) { return !not_the_program_.contains(client_of(window)); },
            under_squares_);
        // An xcb connection that has failed stays failed, so one check afterwards covers all the
        // requests made for the picture; without it, lost replies could pass for missing windows.
        if (xcb_connection_has_error(connection_) != 0) {
            throw std::runtime_error("lost the connection to mutter's XWayland");
        }
        return picture;
    }

    Scene look() override { return analyse(screenshot(), under_squares_, {}); }

    void click(double x, double y) override
    {
        // X positions are whole pixels, so a fraction is dropped: 10.7 clicks at 10.
        input_->click_at({static_cast<int>(x), static_cast<int>(y)}, primary_button);
    }

    bool click_button(double x, double y, std::uint8_t button) override
    {
        input_->click_at({static_cast<int>(x), static_cast<int>(y)}, button);
        return true;
    }

    void park_pointer() override { input_->move_pointer_to({options_.width - 1, options_.height - 1}); }

    void show_fullscreen_window(Rgb colour) override
    {
        // Packs the colour with red highest, as the usual 24-bit visual has it: {0x33, 0x66, 0x99}
        // gives 0x336699.
        const std::uint32_t pixel =
            (std::uint32_t{colour.red} << 16U) | (std::uint32_t{colour.green} << 8U) | colour.blue;
        window_ = xcb_generate_id(connection_);
        // Its presses counted: a click beside a square goes to it.
        const std::array<std::uint32_t, 2> values{
            pixel, XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_BUTTON_PRESS};
        // The values must stand in the order of their mask bits, background pixel before event
        // mask. With a background pixel the server fills the window itself, so nothing has to be
        // drawn.
        xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window_, screen_->root, 0, 0, 320, 240, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual,
                          XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values.data());
        const xcb_atom_t state = atom("_NET_WM_STATE");
        const xcb_atom_t fullscreen = atom("_NET_WM_STATE_FULLSCREEN");
        // Set before the window is mapped, because a window manager reads the initial state at
        // that moment; once mapped, a change would have to be asked for by a message to the root.
        xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window_, state, XCB_ATOM_ATOM, 32, 1,
                            &fullscreen);
        xcb_map_window(connection_, window_);
        sync();
        const auto deadline = deadline_in(30s);
        for (;;) {
            // The state is asked for anew on each turn, so it does not matter which event woke the
            // loop or whether several came at once.
            const XReply<xcb_get_geometry_reply_t> geometry{
                xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, window_), nullptr)};
            // A window's own x and y are relative to its parent, which may be a frame; translating
            // its corner (0, 0) gives the place on the root.
            const XReply<xcb_translate_coordinates_reply_t> origin{xcb_translate_coordinates_reply(
                connection_, xcb_translate_coordinates(connection_, window_, screen_->root, 0, 0), nullptr)};
            if (geometry && origin && geometry->width == options_.width &&
                geometry->height == options_.height && origin->dst_x == 0 && origin->dst_y == 0) {
                break;
            }
            if (Clock::now() > deadline) {
                throw std::runtime_error("mutter never made the X window fullscreen");
            }
            wait_for_event(deadline);
        }
        under_squares_ = colour;
        // The window's frame, if mutter gave it one, is on the root.
        top_level_ = top_level_of(window_);
        // A frame can belong to a client that had no window when the constructor looked, and would
        // then pass for the program's. Without a frame this is the test's own client, already in
        // the set.
        not_the_program_.insert(client_of(top_level_));
    }

    // Compares places in the root's stacking order. Nothing is returned when no square is below
    // the window, which is also the case when there are no squares.
    std::optional<std::string> squares_not_above_window() override
    {
        const std::vector<xcb_window_t> order = stacking();
        // It is top_level_ that is looked for, not window_: a framed window is its frame's child
        // and does not appear among the root's children.
        const auto window_at = std::find(order.begin(), order.end(), top_level_);
        if (window_at == order.end()) {
            return "the fullscreen window is not on the root";
        }
        const std::vector<xcb_window_t> squares = program_windows();
        // The search covers only what lies below the window. With the order A, window, B, square A
        // is found and counted; for B the search runs out at window_at, so B is not below.
        const auto below = std::count_if(squares.begin(), squares.end(), [&](xcb_window_t square) {
            return std::find(order.begin(), window_at, square) != window_at;
        });
        if (below == 0) {
            return std::nullopt;
        }
        std::ostringstream what;
        // std::hex stays in force on the stream, so the two counts are written before it in
        // decimal and every window id after it in hexadecimal.
        what << below << " of " << squares.size() << " squares below the fullscreen window (0x" << std::hex
             << top_level_ << "); the root's children, lowest first:";
        for (const xcb_window_t window : order) {
            const bool is_square = std::find(squares.begin(), squares.end(), window) != squares.end();
            if (is_square || window == top_level_) {
                what << " 0x" << window << (is_square ? "" : " (window)");
            }
        }
        return what.str();
    }

    std::optional<std::vector<Rect>> program_window_areas() override
    {
        std::vector<Rect> areas;
        for (const xcb_window_t window : program_windows()) {
            const XReply<xcb_get_geometry_reply_t> geometry{
                xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, window), nullptr)};
            // A window can be destroyed between the listing and this request; it then has no reply
            // and is left out.
            if (geometry) {
                // X gives the outer corner but a size without the border, so the border is added
                // on both sides: width 10 with a border of 1 makes 12.
                areas.push_back({geometry->x, geometry->y, geometry->width + 2 * geometry->border_width,
                                 geometry->height + 2 * geometry->border_width});
            }
        }
        return areas;
    }

    std::optional<int> presses_on_fullscreen_window() override
    {
        // The round trip brings in the events the server sent before its reply; without it, a
        // press just made could still be on its way and be missed. The count is never reset, so
        // compare it before and after a click.
        sync();
        read_events();
        return presses_;
    }

private:
    // Until an event comes; presses on the window are counted, the rest
    // dropped (only the state matters here).
    void wait_for_event(Clock::time_point deadline)
    {
        // Running out of time is not reported here; the caller looks at its own deadline.
        if (wait_readable(xcb_get_file_descriptor(connection_), deadline)) {
            read_events();
        }
    }

    void read_events()
    {
        // Takes events until xcb has none ready, without blocking; each is freed as its turn ends.
        while (const XReply<xcb_generic_event_t> event{xcb_poll_for_event(connection_)}) {
            // The top bit of the type marks an event sent by another client, so it is masked off
            // before comparing. Presses reported for other windows are not counted.
            if ((event->response_type & 0x7fU) == XCB_BUTTON_PRESS &&
                reinterpret_cast<const xcb_button_press_event_t*>(event.get())->event == window_) {
                ++presses_;
            }
        }
    }

    void connect()
    {
        // xcb reads the authority file's path from the environment.
        ::setenv("XAUTHORITY", compositor_.displays().xauthority.c_str(), 1);
        int screen_number = 0;
        connection_ = xcb_connect(compositor_.displays().x_display.c_str(), &screen_number);
        ::unsetenv("XAUTHORITY");
        // xcb_connect returns a connection object even when it fails, so the error has to be asked
        // for; a null check would not find it.
        if (xcb_connection_has_error(connection_) != 0) {
            throw std::runtime_error("cannot connect to mutter's XWayland " +
                                     compositor_.displays().x_display);
        }
        xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection_));
        // The roots can only be walked one by one, so this steps on from the first to the screen
        // the display name chose; for screen 0 it does not step at all.
        for (int i = 0; i < screen_number; ++i) {
            xcb_screen_next(&screens);
        }
        // This points into the connection's own setup data and is valid only until xcb_disconnect.
        screen_ = screens.data;
        // Needs screen_ to be set. The callback holds this, so the object must stay where it is;
        // copying is deleted.
        input_.emplace(connection_, screen_->root, [this] { sync(); });
    }

    void sync() const
    {
        // The focus itself is of no interest. The server handles a connection's requests in order,
        // so a reply to this small one shows that all earlier ones have been handled.
        const XReply<xcb_get_input_focus_reply_t> focus{
            xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr)};
        if (!focus || xcb_connection_has_error(connection_) != 0) {
            throw std::runtime_error("lost the connection to mutter's XWayland");
        }
    }

    xcb_atom_t atom(const std::string& name) const { return intern_atom(connection_, name); }

    // The root's children, lowest first.
    std::vector<xcb_window_t> stacking() const
    {
        const XReply<xcb_query_tree_reply_t> tree{
            xcb_query_tree_reply(connection_, xcb_query_tree(connection_, screen_->root), nullptr)};
        if (!tree) {
            throw std::runtime_error("lost the connection to mutter's XWayland");
        }
        const xcb_window_t* children = xcb_query_tree_children(tree.get());
        // The children lie inside the reply, which is freed on return, so they are copied into the
        // vector.
        return {children, children + xcb_query_tree_children_length(tree.get())};
    }

    // Climbs from parent to parent until the next one up is the root. For a window in a frame the
    // first turn moves to the frame and the second returns it; a window already on the root
    // returns itself.
    xcb_window_t top_level_of(xcb_window_t window) const
    {
        for (;;) {
            const XReply<xcb_query_tree_reply_t> tree{
                xcb_query_tree_reply(connection_, xcb_query_tree(connection_, window), nullptr)};
            // A window that has gone gives no reply and the root has no parent; in both cases the
            // climb ends with the id it has reached.
            if (!tree || tree->parent == screen_->root || tree->parent == XCB_WINDOW_NONE) {
                return window;
            }
            window = tree->parent;
        }
    }

    // The program's windows: the mapped override-redirect windows on the
    // root of a client that had none there before it.
    std::vector<xcb_window_t> program_windows() const
    {
        std::vector<xcb_window_t> found;
        for (const xcb_window_t window : stacking()) {
            // The client is checked first because it needs no request, while the attributes cost a
            // round trip for each window.
            if (not_the_program_.contains(client_of(window))) {
                continue;
            }
            const XReply<xcb_get_window_attributes_reply_t> attributes{xcb_get_window_attributes_reply(
                connection_, xcb_get_window_attributes(connection_, window), nullptr)};
            // Override-redirect windows are left alone by the window manager, so they stay direct
            // children of the root. One destroyed since the listing has no reply and is skipped.
            if (attributes && attributes->override_redirect != 0 &&
                attributes->map_state == XCB_MAP_STATE_VIEWABLE) {
                found.push_back(window);
            }
        }
        return found;
    }

    xcb_connection_t* connection_ = nullptr;
    xcb_screen_t* screen_ = nullptr;
    // In X the high bits of an id tell which client made it, so one entry in the set covers all of
    // a client's windows. The name is qualified because this member hides the support library's
    // function.
    std::uint32_t client_of(std::uint32_t id) const { return test_support::client_of(connection_, id); }

    std::optional<FakeInput> input_;
    std::set<std::uint32_t> not_the_program_;
    // Until show_fullscreen_window() sets it, no press matches and the count stays at 0.
    xcb_window_t window_ = XCB_WINDOW_NONE;
    xcb_window_t top_level_ = XCB_WINDOW_NONE;
    int presses_ = 0;
};

}  // namespace

std::string name_of(Kind kind)
{
    switch (kind) {
    case Kind::phoc:
        return "phoc";
    case Kind::kwin:
        return "kwin";
    case Kind::mutter:
        return "mutter";
    }
    // Reached only by a value outside the enumeration. With no default case above, a compiler can
    // warn when a new kind is not handled.
    return "?";
}

// Only sets up the compositor object under the desktop's name; starting it is left to each derived
// constructor, since the command and environment differ.
Desktop::Desktop(Kind kind, const DesktopOptions& options)
    : kind_(kind), options_(options), compositor_(name_of(kind))
{
}

// The derived constructors do all the starting, so a failure comes out of here as their exception
// and no half-started desktop is returned.
std::unique_ptr<Desktop> start_desktop(Kind kind, const DesktopOptions& options)
{
    switch (kind) {
    case Kind::phoc:
        return std::make_unique<Phoc>(options);
    case Kind::kwin:
        return std::make_unique<Kwin>(options);
    case Kind::mutter:
        return std::make_unique<Mutter>(options);
    }
    throw std::invalid_argument("no such desktop");
}

}  // namespace desktop_test
