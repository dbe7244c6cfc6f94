// SPDX-License-Identifier: MIT
// Compositing managers for the tests on Xvfb (see compositors.h).
#include "compositors.h"

#include <signal.h>
#include <xcb/xfixes.h>

#include <gtest/gtest.h>
#include <algorithm>
#include <array>
#include <cstdio>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "x_reply.h"

namespace harness {

using namespace std::chrono_literals;

// Asks the server afresh at each call, so it can serve as the condition of a wait. A request that
// fails reads as XCB_WINDOW_NONE, the same as a selection without an owner.
xcb_window_t selection_owner(const Observer& observer, xcb_atom_t selection)
{
    XReply<xcb_get_selection_owner_reply_t> reply{xcb_get_selection_owner_reply(
        observer.connection(), xcb_get_selection_owner(observer.connection(), selection), nullptr)};
    return reply ? reply->owner : xcb_window_t{XCB_WINDOW_NONE};
}

// The selection stays taken for as long as connection_ is open: when a client's connection closes,
// the server destroys its windows, and a selection whose owner window is destroyed has no owner
// again.
FakeCompositor::FakeCompositor(const std::string& display)
    : connection_(xcb_connect(display.c_str(), nullptr))
{
    xcb_connection_t* c = connection_.get();
    // xcb_connect returns a connection object even when it fails, so the error has to be asked
    // for.
    if (xcb_connection_has_error(c) != 0) {
        throw std::runtime_error("the fake compositor cannot connect to " + display);
    }
    // Every resource id a client makes carries the base the server gave its connection, which is
    // how its windows can be told from another client's.
    client_ = xcb_get_setup(c)->resource_id_base;
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const xcb_window_t owner = xcb_generate_id(c);
    // This window is there to own the selection: input-only and not mapped, it puts nothing on the
    // screen.
    xcb_create_window(c, XCB_COPY_FROM_PARENT, owner, screen->root, -1, -1, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
    XReply<xcb_intern_atom_reply_t> selection{
        xcb_intern_atom_reply(c,
                              xcb_intern_atom(c, 0, static_cast<std::uint16_t>(compositor_selection.size()),
                                              compositor_selection.c_str()),
                              nullptr)};
    if (!selection) {
        throw std::runtime_error("InternAtom failed");
    }
    xcb_set_selection_owner(c, owner, selection->atom, XCB_CURRENT_TIME);
    // SetSelectionOwner has no reply, so the owner is read back. The round trip also means that
    // the server has carried the request out before the constructor returns.
    XReply<xcb_get_selection_owner_reply_t> reply{
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection->atom), nullptr)};
    if (!reply || reply->owner != owner) {
        throw std::runtime_error("the fake compositor could not take " + compositor_selection);
    }
}

// The log is named after the display without its first character: ":99" gives picom-99.log. Nobody
// else may own the selection yet, or the wait for an owner would end at once on the wrong client.
// When the constructor throws, the destructor does not run, so the log stays.
Picom::Picom(Observer& observer, const std::string& display)
    : observer_(observer), log_path_(::testing::TempDir() + "picom-" + display.substr(1) + ".log")
{
    if (std::string{PICOM_PATH}.empty()) {
        throw std::runtime_error(
            "picom was not found when the build was configured: install it "
            "(scripts/install-packages picom) and configure again");
    }
    // picom's output is appended, so a log kept from an earlier failure on the same display would
    // mix with this run's messages.
    std::remove(log_path_.c_str());
    // picom owns the selection once it composites: wait for the change.
    const xcb_atom_t selection = observer.atom(compositor_selection);
    xcb_connection_t* c = observer.connection();
    // XFIXES expects a client to negotiate the version before its other requests.
    XReply<xcb_xfixes_query_version_reply_t> version{
        xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 5, 0), nullptr)};
    if (!version) {
        throw std::runtime_error("the X server has no XFIXES");
    }
    // Asked for before picom is spawned, so that its taking of the selection cannot come before
    // the server reports such changes to the observer.
    xcb_xfixes_select_selection_input(c, observer.root(), selection,
                                      XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                                          XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
    process_.emplace(SpawnRequest{
        // Xvfb has no vsync, which picom would otherwise give up for.
        .argv = {PICOM_PATH, "--config", PICOM_SAMPLE_CONFIGURATION, "--no-vsync"},
        .environment_changes = {{"DISPLAY", display}},
        .descriptors = {{0, dev_null_descriptor},
                        {1, ChildDescriptor::appended_file(log_path_)},
                        {2, ChildDescriptor::appended_file(log_path_)}},
        .own_process_group = false,
        .dies_with_parent = true,
    });
    if (!observer.wait_until([&] { return selection_owner(observer, selection) != XCB_WINDOW_NONE; },
                             deadline_in(patience))) {
        std::ostringstream why;
        why << "picom did not take " << compositor_selection << "; it is " << end() << ", its messages:\n"
            << messages();
        throw std::runtime_error(why.str());
    }
    client_ = client_of(observer.connection(), selection_owner(observer, selection));
    observer.not_the_programs(client_);
    wait_until_compositing();
}

// Needs something light below the top left corner of the screen: over black, the probe's red would
// stay near 0x80 and the wait would run out.
void Picom::wait_until_compositing()
{
    // picom owns the selection before it has redirected the windows: one
    // made meanwhile is drawn by the server alone, a 32-bit one black where
    // it is transparent. Ready once a half-transparent red window of the
    // observer's own shows blended with the white below.
    xcb_connection_t* c = observer_.connection();
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    // Without an alpha channel, which the 32-bit visual gives it, the probe could not be half
    // transparent.
    const xcb_visualid_t argb = argb_visual(*screen);
    if (argb == XCB_NONE) {
        throw std::runtime_error("the X server has no 32-bit visual");
    }
    const xcb_colormap_t colormap = xcb_generate_id(c);
    xcb_create_colormap(c, XCB_COLORMAP_ALLOC_NONE, colormap, screen->root, argb);
    const xcb_window_t probe = xcb_generate_id(c);
    const Rect area{0, 0, 16, 16};
    // Premultiplied red at half opacity; override-redirect, so it is drawn
    // where it is put.
    const std::array<std::uint32_t, 4> values{0x80800000U, 0, 1, colormap};
    // The values follow the order of the mask's bits, as the protocol wants. A window whose depth
    // differs from its parent's needs a border pixel and a colormap of its own, or the server
    // refuses it with BadMatch.
    xcb_create_window(c, 32, probe, screen->root, static_cast<std::int16_t>(area.x),
                      static_cast<std::int16_t>(area.y), static_cast<std::uint16_t>(area.width),
                      static_cast<std::uint16_t>(area.height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, argb,
                      XCB_CW_BACK_PIXEL | XCB_CW_BORDER_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_COLORMAP,
                      values.data());
    xcb_map_window(c, probe);
    observer_.sync();
    const auto deadline = deadline_in(patience);
    bool blended = false;
    while (!blended && Clock::now() < deadline) {
        const Rgb pixel =
            observer_.pixels({area.x + area.width / 2, area.y + area.height / 2, 1, 1}).at(0, 0);
        // Blended over white, red is 0x80 + 0x7f = 0xff and green 0x7f, which passes. The bare
        // white desk fails on green (0xff), and the probe drawn by the server alone fails on red
        // (0x80). A probe still fading in passes as soon as its green drops below 0xf0.
        blended = pixel.red >= 0xf0U && pixel.green < 0xf0U;
        if (!blended) {
            std::this_thread::sleep_for(10ms);
        }
    }
    // Removed whether it blended or not, before the throw below, so that the probe's red is not
    // left on the desk.
    xcb_destroy_window(c, probe);
    xcb_free_colormap(c, colormap);
    observer_.sync();
    if (!blended) {
        std::ostringstream why;
        why << "picom took " << compositor_selection << " but never drew a transparent window blended; it is "
            << end() << ", its messages:\n"
            << messages();
        throw std::runtime_error(why.str());
    }
}

// The body runs before process_ is destroyed, so picom may still have the log open; POSIX lets the
// name be removed all the same.
Picom::~Picom()
{
    // Kept for a look when the test failed.
    if (!::testing::Test::HasFailure()) {
        std::remove(log_path_.c_str());
    }
}

std::string Picom::messages() const
{
    return file_contents(log_path_);
}

// Any end counts, a failing exit status included; a caller that cares asks end() afterwards.
void Picom::stop()
{
    process_->send_signal(SIGTERM);
    const ProcessEnd ended = process_->wait_for_exit(deadline_in(patience));
    // A default ProcessEnd means still running, so this is the deadline passing.
    if (ended == ProcessEnd{}) {
        throw std::runtime_error("picom did not end on SIGTERM");
    }
    const xcb_atom_t selection = observer_.atom(compositor_selection);
    // The server drops the owner when it handles the closed connection, which can come a little
    // after the process has ended.
    if (!observer_.wait_until([&] { return selection_owner(observer_, selection) == XCB_WINDOW_NONE; },
                              deadline_in(patience))) {
        throw std::runtime_error("the compositor selection still has an owner after picom ended");
    }
}

// The area is asked for at each call, so the picture follows a screen that has been resized.
Image held_squares(Observer& observer)
{
    return observer.shape_picture(observer.shown_program_windows(), ShapeKind::bounding,
                                  observer.current_screen_rect());
}

// The ordinary window is made here, before a test can start the program, so the program's windows
// come to stand above it.
WhiteDesk::WhiteDesk(const std::string& screen_size)
    : server(XvfbOptions{.screen = screen_size, .log_path = {}, .extra_arguments = {"-wr"}})
{
    const xcb_window_t desktop = observer.create_ordinary_window(observer.screen_rect());
    observer.set_input_focus(desktop);
    park_pointer();
}

// On a 640x480 screen this is the square from 616,456 to the last pixel, 639,479, where
// park_pointer() puts the pointer.
Rect WhiteDesk::pointer_corner() const
{
    const Rect screen = observer.screen_rect();
    return {screen.width - 24, screen.height - 24, 24, 24};
}

void WhiteDesk::park_pointer()
{
    input.move_pointer_to({observer.screen_rect().width - 1, observer.screen_rect().height - 1});
}

Image WhiteDesk::screenshot() const
{
    return observer.pixels(observer.screen_rect());
}

// Squares already up at the call are the baseline and do not count. With count 2 and 100 black
// pixels at first, looks that find 125, 125 and 161 make seen 1, 1 and 2, and the wait ends.
bool wait_for_squares_drawn(Observer& observer, std::size_t count, Clock::time_point deadline)
{
    long most = black_pixels(held_squares(observer));
    std::size_t seen = 0;
    return observer.wait_until(
        [&] {
            const long now = black_pixels(held_squares(observer));
            // Compared with the most seen so far, not with the last look, so pixels that go and
            // come back are not taken for a new square. Several squares between two looks count as
            // one.
            if (now > most) {
                ++seen;
                most = now;
            }
            return seen >= count;
        },
        deadline, std::chrono::milliseconds{20});
}

}  // namespace harness
