// SPDX-License-Identifier: MIT
// The Wayland tests' compositor: sway (or a host sway and a nested one) on
// the shared compositor harness, its configuration, its IPC, its outputs,
// XWayland, screenshots (see sway.h).
#include "sway.h"

#include <glob.h>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <stdexcept>

namespace wayland_test {
namespace {

using namespace std::chrono_literals;

// Returns an empty string when nothing matches, when glob fails and when there are several
// matches, so a caller never gets an arbitrary one. The path is copied before globfree releases
// the list.
std::string only_match(const std::string& pattern)
{
    glob_t matches{};
    const int found = ::glob(pattern.c_str(), 0, nullptr, &matches);
    std::string path = found == 0 && matches.gl_pathc == 1 ? matches.gl_pathv[0] : "";
    ::globfree(&matches);
    return path;
}

// Runs a tool as a client of the compositor to its end and returns what it
// wrote on standard output (and standard error, with_errors); throws,
// saying what, when it fails or takes more than 20 s.
std::string output_of(const HeadlessCompositor& compositor, const std::vector<std::string>& argv,
                      const Environment& environment, bool with_errors)
{
    Pipe out = make_pipe();
    SpawnRequest request;
    request.argv = argv;
    request.environment_changes = environment;
    // With errors wanted, both streams share one pipe and the message of a failed tool ends up in
    // the exception. Without them standard error is dropped, which keeps binary output such as a
    // screenshot unmixed.
    request.descriptors = {{0, dev_null_descriptor},
                           {1, out.write_end.get()},
                           {2, with_errors ? ChildDescriptor{out.write_end.get()} : dev_null_descriptor}};
    ChildProcess child = compositor.start_client(request);
    // The parent's copy of the write end has to go before reading: while it is open, the pipe
    // never reaches its end.
    out.write_end.reset();
    PipeReader reader{std::move(out.read_end)};
    const auto deadline = deadline_in(20s);
    // The pipe is drained before the wait, because a child that fills it would block on writing
    // and not exit. Both steps share the one deadline.
    std::string output = reader.read_to_eof(deadline);
    const ProcessEnd end = child.wait_for_exit(deadline);
    if (end != exited_with(0)) {
        std::ostringstream why;
        for (const auto& a : argv) {
            why << a << ' ';
        }
        why << ": " << end << ": " << output.substr(0, 2000);
        throw std::runtime_error(why.str());
    }
    return output;
}

// The socket is looked up in the runtime directory of the given compositor and named outright, so
// a host sway and a nested one are each reached by their own. Throws if there is not exactly one
// socket, or if swaymsg fails.
std::string swaymsg_on(const HeadlessCompositor& sway, const std::vector<std::string>& arguments)
{
    const std::string& dir = sway.runtime_dir().path();
    const std::string socket = only_match(dir + "/sway-ipc.*.sock");
    if (socket.empty()) {
        throw std::runtime_error("sway's IPC socket is not in " + dir);
    }
    std::vector<std::string> argv{tool(SWAYMSG_PATH, "swaymsg"), "--socket", socket};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return output_of(sway, argv, {}, true);
}

}  // namespace

// Turns a path set at build time into a string, or throws when it is null or empty. The name
// serves only for the message; whether the file exists is not looked at.
std::string tool(const char* configured_path, const char* name)
{
    if (configured_path == nullptr || *configured_path == '\0') {
        throw std::runtime_error(std::string{name} +
                                 " is not installed: the Wayland tests need it (scripts/test installs it)");
    }
    return configured_path;
}

// Starts things in the order they depend on each other: the host if there is one, the sway under
// test, the pointer, then the wait for the background. The first output's name follows from the
// backend, and the configuration, the scale and the parking all use it.
HeadlessSway::HeadlessSway(const SwayOptions& options)
    : options_(options), first_output_(options.nested ? "WL-1" : "HEADLESS-1")
{
    // These calls are made for their exception alone, so that a missing tool is reported before
    // any compositor starts.
    tool(GRIM_PATH, "grim");
    tool(SWAYBG_PATH, "swaybg (the solid background)");
    if (options_.xwayland) {
        tool(XWAYLAND_PATH, "Xwayland (Debian package xwayland)");
    }
    // sway gives the children of its exec lines DISPLAY (and XAUTHORITY, if
    // any) when XWayland is on: the start-up command reports them.
    Environment environment{{"WLR_BACKENDS", "headless"}};
    if (options_.nested) {
        // The host: one large headless output on which each output of the
        // nested sway is a floating window of its own size, unplugged by
        // closing it.
        host_.emplace("sway-host");
        start_sway(*host_, tool(SWAY_PATH, "sway"),
                   "xwayland disable\n"
                   "output HEADLESS-1 mode 1920x1080\n"
                   "default_border none\n"
                   "default_floating_border none\n"
                   "focus_on_window_activation none\n"
                   "for_window [app_id=\"wlroots\"] floating enable\n",
                   environment);
        // Replaces the headless setting instead of adding to it. The display is an absolute path
        // because the nested sway has a runtime directory of its own, where the host's socket
        // would not be found by its bare name.
        environment = {
            {"WLR_BACKENDS", "wayland"},
            {"WAYLAND_DISPLAY", host_->runtime_dir().path() + "/" + host_->displays().wayland_display}};
    }
    std::ostringstream config;
    config << (options_.xwayland ? "xwayland enable\n" : "xwayland disable\n") << "output * bg "
           << hex(options_.background) << " solid_color\n"
           << "output " << first_output_ << " pos 0 0 mode " << options_.width << 'x' << options_.height
           << '\n';
    // The test's own lines come last, after the defaults above.
    for (const auto& line : options_.config_lines) {
        config << line << '\n';
    }
    start_sway(compositor_, tool(SWAY_PATH, "sway"), config.str(), environment);
    if (options_.xwayland && x_display().empty()) {
        throw std::runtime_error("sway gave its children no DISPLAY with XWayland on");
    }

    // The pointer has to exist before the wait below, which parks it.
    pointer_ = std::make_unique<VirtualPointer>(runtime_dir() + "/" + compositor_.displays().wayland_display);
    wait_for_background(first_output_, options_.width, options_.height);
}

HeadlessSway::~HeadlessSway()
{
    // The pointer's connection first, then the compositor (and its
    // directory), then its host.
    pointer_.reset();
    compositor_.stop();
    host_.reset();
}

// The two variables stay in the map as empty entries rather than being erased, so they count as
// changes, and a caller that lays its own values on top, as start_program does, can still set
// DISPLAY.
Environment HeadlessSway::client_environment() const
{
    // A client that wants XWayland asks for it (x_environment).
    Environment environment = compositor_.client_environment();
    environment["DISPLAY"] = std::nullopt;
    environment["XAUTHORITY"] = std::nullopt;
    return environment;
}

Environment HeadlessSway::x_environment() const
{
    return compositor_.client_environment();
}

// Reads the tree that xwininfo prints into a flat list, each entry holding the window's id and its
// line from the id on. Throws if this sway has no X display.
std::vector<XWindow> HeadlessSway::x_windows()
{
    if (x_display().empty()) {
        throw std::runtime_error("this sway runs without XWayland");
    }
    // The first client starts XWayland, which may take a moment: the tool
    // waits for its connection.
    const std::string listing =
        output_of(compositor_, {tool(XWININFO_PATH, "xwininfo (Debian package x11-utils)"), "-root", "-tree"},
                  x_environment(), true);
    std::vector<XWindow> windows;
    std::istringstream lines{listing};
    for (std::string line; std::getline(lines, line);) {
        // Children are listed indented: "     0x200004 "name": ...".
        const auto start = line.find_first_not_of(' ');
        // Lines at the margin are headings, and blank lines give npos, which must be caught before
        // compare, as that throws on such a position. An indented line counts only if it starts
        // with a hexadecimal id.
        if (start == 0 || start == std::string::npos || line.compare(start, 2, "0x") != 0) {
            continue;
        }
        const auto end = line.find(' ', start);
        windows.push_back({line.substr(start, end - start), line.substr(start)});
    }
    return windows;
}

// Goes to the sway under test, also when it is nested; only unplug_output speaks to the host.
std::string HeadlessSway::swaymsg(const std::vector<std::string>& arguments)
{
    return swaymsg_on(compositor_, arguments);
}

// Asks for the raw JSON reply to one type of IPC request; a reply that does not parse throws.
Json HeadlessSway::query(const std::string& type)
{
    return Json::parse(swaymsg({"-r", "-t", type}));
}

namespace {

// Searches depth first, the node itself before its tiled children and those before the floating
// ones, and returns the first match. The pointer leads into the caller's tree and lasts no longer
// than it.
const Json* find_app(const Json& node, const std::string& app_id)
{
    const auto id = node.find("app_id");
    // A node may lack app_id or hold null there, and get_ref throws on anything but a string, so
    // the type is tested first.
    if (id != node.end() && id->is_string() && id->get_ref<const std::string&>() == app_id) {
        return &node;
    }
    for (const char* children : {"nodes", "floating_nodes"}) {
        const auto list = node.find(children);
        if (list == node.end() || list->is_null()) {
            continue;
        }
        for (const Json& child : list->get_ref<const Json::array_t&>()) {
            if (const Json* found = find_app(child, app_id)) {
                return found;
            }
        }
    }
    return nullptr;
}

}  // namespace

// Returns a copy, since the tree ends with this call, and a null value when there is no such
// window; open_window waits on that null.
Json HeadlessSway::window(const std::string& app_id)
{
    const Json tree = query("get_tree");
    const Json* found = find_app(tree, app_id);
    return found != nullptr ? *found : Json{};
}

// Makes a window of one plain colour: text, background and cursor are all set to it, so nothing
// foot draws in the terminal stands out. It returns once the window is in sway's tree, which does
// not yet mean that it is painted.
ChildProcess HeadlessSway::open_window(const std::string& app_id, Rgb colour)
{
    // foot takes colours without the '#': "#00ff00" becomes "00ff00".
    const std::string c = hex(colour).substr(1);
    SpawnRequest request;
    request.argv = {tool(FOOT_PATH, "foot"),
                    "--app-id=" + app_id,
                    "-o",
                    "colors.background=" + c,
                    "-o",
                    "colors.foreground=" + c,
                    "-o",
                    "cursor.color=" + c + " " + c,
                    "/bin/sleep",
                    "600"};
    request.environment_changes = client_environment();
    request.descriptors = {{0, dev_null_descriptor}, {1, dev_null_descriptor}, {2, dev_null_descriptor}};
    ChildProcess foot = compositor_.start_client(request);
    const auto deadline = deadline_in(30s);
    // Each round runs swaymsg and waits for it, which paces the loop without a sleep.
    while (window(app_id).is_null()) {
        if (Clock::now() > deadline) {
            throw std::runtime_error("foot's window " + app_id + " never came");
        }
    }
    return foot;
}

// Lists the active outputs with both their sizes: the rectangle is in logical units, the mode in
// pixels. A mode of 1280x720 at scale 2 has a rectangle of 640x360.
std::vector<Output> HeadlessSway::outputs()
{
    std::vector<Output> found;
    const Json reply = query("get_outputs");
    // Every field asked for by name: one missing, or of another type, throws.
    for (const Json& o : reply.get_ref<const Json::array_t&>()) {
        // Skipped before the other fields are asked for, so an inactive output that lacks a
        // current mode does not throw.
        if (!o.at("active").get<bool>()) {
            continue;
        }
        const Json& rect = o.at("rect");
        const Json& mode = o.at("current_mode");
        found.push_back({o.at("name").get<std::string>(),
                         {rect.at("x").get<int>(), rect.at("y").get<int>(), rect.at("width").get<int>(),
                          rect.at("height").get<int>()},
                         // sway gives the scale as a fraction (2.0).
                         static_cast<int>(std::lround(o.at("scale").get<double>())),
                         mode.at("width").get<int>(),
                         mode.at("height").get<int>()});
    }
    return found;
}

// Asks sway anew at each call, so the answer is current. An inactive output counts as missing and
// throws.
Output HeadlessSway::output(const std::string& name)
{
    for (Output& o : outputs()) {
        if (o.name == name) {
            return o;
        }
    }
    throw std::runtime_error("sway has no output " + name);
}

// Stores the box around all active outputs in logical units: 1280x720 at (0, 0) and 640x480 at
// (1280, 0) give 1920x720. Pointer positions are worked out from it, so it must be read again
// after any change to the outputs.
void HeadlessSway::read_layout()
{
    const std::vector<Output> all = outputs();
    if (all.empty()) {
        layout_ = {};
        return;
    }
    // The start is the first output's corner and not 0, because a layout may begin elsewhere, even
    // at negative positions.
    int left = all.front().logical.x;
    int top = all.front().logical.y;
    int right = left;
    int bottom = top;
    for (const Output& o : all) {
        left = std::min(left, o.logical.x);
        top = std::min(top, o.logical.y);
        right = std::max(right, o.logical.x + o.logical.width);
        bottom = std::max(bottom, o.logical.y + o.logical.height);
    }
    layout_ = {left, top, right - left, bottom - top};
}

// Takes the size in pixels, as the screenshot has it, and returns once the middle pixel shows the
// background. Nothing may therefore cover the middle of the output meanwhile; the pointer is
// parked in a corner beforehand.
void HeadlessSway::wait_for_background(const std::string& name, int width, int height)
{
    read_layout();
    park_pointer();
    // swaybg paints the background a moment after the output is there.
    const auto deadline = deadline_in(20s);
    for (;;) {
        const Image shot = screenshot(name);
        if (shot.width == width && shot.height == height &&
            shot.at(shot.width / 2, shot.height / 2) == options_.background) {
            return;
        }
        // Tested after the screenshot, so at least one look is taken and the message can give the
        // size last seen.
        if (Clock::now() > deadline) {
            throw std::runtime_error("sway's output " + name + " never showed its background " +
                                     hex(options_.background) + " at " + std::to_string(width) + 'x' +
                                     std::to_string(height) + " (last screenshot " +
                                     std::to_string(shot.width) + 'x' + std::to_string(shot.height) + ")");
        }
    }
}

// Scales the first output only. The new scale is read back from sway before it is stored, and the
// layout and the pointer follow because the logical size has changed: 1280 pixels at scale 2 are
// 640 units wide.
void HeadlessSway::set_scale(int scale)
{
    swaymsg({"output", first_output_, "scale", std::to_string(scale)});
    if (output(first_output_).scale != scale) {
        throw std::runtime_error("sway did not apply scale " + std::to_string(scale) + " to " +
                                 first_output_);
    }
    scale_ = scale;
    read_layout();
    park_pointer();
}

// Waits until sway reports the mode and a screenshot has its size too, so that later screenshots
// are not taken at the old size.
void HeadlessSway::set_mode(const std::string& name, int width, int height)
{
    swaymsg({"output", name, "mode", std::to_string(width) + 'x' + std::to_string(height)});
    const auto deadline = deadline_in(20s);
    for (;;) {
        const Output now = output(name);
        const Image shot = screenshot(name);
        if (now.width == width && now.height == height && shot.width == width && shot.height == height) {
            break;
        }
        if (Clock::now() > deadline) {
            throw std::runtime_error("sway did not give " + name + " the mode " + std::to_string(width) +
                                     'x' + std::to_string(height));
        }
    }
    read_layout();
    park_pointer();
}

// Sway names the new output itself, so the name is found by comparing the lists before and after.
// The position is in logical units, the size in pixels.
std::string HeadlessSway::add_output(int x, int y, int width, int height, int scale)
{
    std::vector<std::string> before;
    for (const Output& o : outputs()) {
        before.push_back(o.name);
    }
    swaymsg({"create_output"});
    const auto deadline = deadline_in(20s);
    std::string name;
    while (name.empty()) {
        for (const Output& o : outputs()) {
            if (std::find(before.begin(), before.end(), o.name) == before.end()) {
                name = o.name;
            }
        }
        if (name.empty() && Clock::now() > deadline) {
            throw std::runtime_error("create_output made no output");
        }
    }
    swaymsg({"output", name, "pos", std::to_string(x), std::to_string(y), "mode",
             std::to_string(width) + 'x' + std::to_string(height), "scale", std::to_string(scale)});
    wait_for_background(name, width, height);
    const Output added = output(name);
    // The logical size has to be the mode divided by the scale: 1280x720 at scale 2 must come out
    // as 640x360.
    if (added.logical != Rect{x, y, width / scale, height / scale} || added.scale != scale) {
        throw std::runtime_error("sway placed " + name + " elsewhere than asked");
    }
    return name;
}

// Works only with a nested sway, where the command goes to the host and the result is read from
// the sway under test. The title pattern is anchored at both ends, so that WL-1 does not also
// close WL-10.
void HeadlessSway::unplug_output(const std::string& name)
{
    if (!host_) {
        throw std::runtime_error("sway 1.7 cannot unplug a headless output: the test needs a nested sway");
    }
    // The Wayland backend's window for an output is titled "wlroots - NAME";
    // closing it is what unplugging is to that backend.
    swaymsg_on(*host_, {"[title=\"^wlroots - " + name + "$\"]", "kill"});
    const auto deadline = deadline_in(20s);
    for (;;) {
        const std::vector<Output> now = outputs();
        if (std::none_of(now.begin(), now.end(), [&name](const Output& o) { return o.name == name; })) {
            break;
        }
        if (Clock::now() > deadline) {
            throw std::runtime_error("sway kept " + name + " after its window was closed");
        }
    }
    read_layout();
    park_pointer();
}

// An empty name leaves out -o, and grim then takes the whole layout in one image. The "-" sends
// the image to standard output, where output_of collects it.
Image HeadlessSway::screenshot(const std::string& output_name)
{
    std::vector<std::string> argv{tool(GRIM_PATH, "grim"), "-t", "ppm"};
    if (!output_name.empty()) {
        argv.insert(argv.end(), {"-o", output_name});
    }
    argv.emplace_back("-");
    return parse_ppm(output_of(compositor_, argv, client_environment(), false));
}

// Gives the area to ignore in the screenshot's own pixels: from 16 units before the pointer to 32
// after it, on both axes. With the pointer at (639, 359), origin (0, 0) and scale 2, that is 96x96
// at (1246, 686). It may reach past the image or lie wholly outside it.
std::vector<Rect> HeadlessSway::pointer_image(const std::string& output_name)
{
    // The pointer's image, if the compositor draws one, hangs down and to
    // the right of its position.
    Rect origin{layout_.x, layout_.y, 0, 0};
    // For the whole layout, the first output's scale stands for the image's.
    int scale = scale_;
    if (!output_name.empty()) {
        const Output o = output(output_name);
        origin = o.logical;
        scale = o.scale;
    }
    return {
        {(pointer_x_ - origin.x - 16) * scale, (pointer_y_ - origin.y - 16) * scale, 48 * scale, 48 * scale}};
}

Scene HeadlessSway::scene(std::optional<Rgb> background)
{
    return analyse(screenshot(), background.value_or(options_.background), pointer_image(""));
}

Scene HeadlessSway::output_scene(const std::string& output_name, std::optional<Rgb> background)
{
    const std::vector<Rect> ignored = pointer_image(output_name);
    return analyse(screenshot(output_name), background.value_or(options_.background), ignored);
}

Scene HeadlessSway::wait_for_blobs(std::size_t count, Clock::time_point deadline)
{
    return wait_for_output_blobs("", count, deadline);
}

// Accepts count solid patches or more, and returns the very scene that was counted, so the caller
// checks the same screenshot. An empty name looks at the whole layout. The deadline is tested
// after a look, so even one already past allows one try.
Scene HeadlessSway::wait_for_output_blobs(const std::string& output_name, std::size_t count,
                                          Clock::time_point deadline)
{
    for (;;) {
        Scene now = output_name.empty() ? scene() : output_scene(output_name);
        const std::size_t solid = solid_count(now);
        if (solid >= count) {
            return now;
        }
        if (Clock::now() > deadline) {
            throw std::runtime_error("the screen" + (output_name.empty() ? "" : " of " + output_name) +
                                     " showed " + std::to_string(solid) + " squares, not " +
                                     std::to_string(count) + ", by the deadline");
        }
    }
}

// Takes a position in the layout's logical units and hands it on relative to the layout's corner:
// with a layout of 1920x720 that starts at x = -640, x = 0 becomes 640 of 1920. The position is
// kept because pointer_image builds its area from it.
void HeadlessSway::move_pointer(int x, int y)
{
    pointer_->move(x - layout_.x, y - layout_.y, layout_.width, layout_.height);
    pointer_->sync();
    pointer_x_ = x;
    pointer_y_ = y;
}

// Move, press and release go out in that order before the one sync. The pointer stays where it
// clicked, so the area ignored in the next scene lies there until it is moved or parked.
void HeadlessSway::click(int x, int y, std::uint32_t button)
{
    pointer_->move(x - layout_.x, y - layout_.y, layout_.width, layout_.height);
    pointer_->button(button, true);
    pointer_->button(button, false);
    pointer_->sync();
    pointer_x_ = x;
    pointer_y_ = y;
}

void HeadlessSway::park_pointer()
{
    park_pointer_on(first_output_);
}

void HeadlessSway::park_pointer_on(const std::string& output_name)
{
    // The whole layout is the fallback when the named output is not active, as after it was
    // unplugged.
    Rect corner = layout_;
    for (const Output& o : outputs()) {
        if (o.name == output_name) {
            corner = o.logical;
        }
    }
    // The last position inside the output, hence the 1: a 1280x720 output at (0, 0) gives (1279,
    // 719).
    move_pointer(corner.x + corner.width - 1, corner.y + corner.height - 1);
}

// Drops the pointer's connection before its compositor goes. pointer_ is null from then on, so
// nothing that moves, clicks or parks the pointer may be called afterwards. A host sway is left
// running until the destructor.
void HeadlessSway::kill()
{
    pointer_.reset();
    compositor_.crash();
}

}  // namespace wayland_test
