// SPDX-License-Identifier: MIT
// The Wayland tests' harness: sway, its virtual pointer, grim and the
// program under test (see sway.h).
#include "sway.h"

#include <glob.h>
#include <linux/input-event-codes.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "wlr-virtual-pointer-unstable-v1-client-protocol.h"

namespace wayland_test {
namespace {

using namespace std::chrono_literals;

std::string hex(Rgb c)
{
    std::array<char, 8> text{};
    std::snprintf(text.data(), text.size(), "#%02x%02x%02x", c.red, c.green, c.blue);
    return text.data();
}

// A directory only the unprivileged user may enter, as XDG_RUNTIME_DIR must be.
std::string make_runtime_dir()
{
    std::string path = (std::filesystem::temp_directory_path() / "dead-pixels-sway-XXXXXX").string();
    if (::mkdtemp(path.data()) == nullptr) {
        throw_errno("mkdtemp");
    }
    if (::chown(path.c_str(), unprivileged.uid, unprivileged.gid) != 0 || ::chmod(path.c_str(), 0700) != 0) {
        throw_errno("chown/chmod " + path);
    }
    return path;
}

std::string only_match(const std::string& pattern)
{
    glob_t matches{};
    const int found = ::glob(pattern.c_str(), 0, nullptr, &matches);
    std::string path = found == 0 && matches.gl_pathc == 1 ? matches.gl_pathv[0] : "";
    ::globfree(&matches);
    return path;
}

Image parse_ppm(const std::string& data)
{
    // P6, width, height, maximum value, one whitespace, then the pixels.
    std::istringstream header{data};
    std::string magic;
    int max_value = 0;
    Image image;
    header >> magic >> image.width >> image.height >> max_value;
    header.get();
    const auto start = static_cast<std::size_t>(header.tellg());
    const auto bytes = static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 3U;
    if (magic != "P6" || max_value != 255 || !header || data.size() < start + bytes) {
        throw std::runtime_error("grim's screenshot is not a P6 image (" + std::to_string(data.size()) +
                                 " bytes)");
    }
    image.rgb.assign(data.begin() + static_cast<std::ptrdiff_t>(start),
                     data.begin() + static_cast<std::ptrdiff_t>(start + bytes));
    return image;
}

}  // namespace

Rgb Image::at(int x, int y) const
{
    const auto i =
        (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)) * 3U;
    return {rgb[i], rgb[i + 1], rgb[i + 2]};
}

Rect Blob::centre_logical(int scale) const
{
    return {(bounds.x + bounds.width / 2) / scale, (bounds.y + bounds.height / 2) / scale, 1, 1};
}

Scene analyse(const Image& image, Rgb background, const std::vector<Rect>& ignored)
{
    Scene scene;
    const auto is_ignored = [&ignored](int x, int y) {
        return std::any_of(ignored.begin(), ignored.end(),
                           [x, y](const Rect& r) { return r.contains(x, y); });
    };
    std::vector<bool> seen(static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height));
    const auto index = [&image](int x, int y) { return static_cast<std::size_t>(y) * image.width + x; };
    std::vector<std::pair<int, int>> stack;
    for (int y = 0; y < image.height; ++y) {
        for (int x = 0; x < image.width; ++x) {
            if (seen[index(x, y)] || is_ignored(x, y)) {
                continue;
            }
            const Rgb c = image.at(x, y);
            if (c != black) {
                if (c != background && scene.stray_pixels++ == 0) {
                    scene.first_stray = c;
                    scene.first_stray_at = {x, y, 1, 1};
                }
                continue;
            }
            // Flood-fill one black patch, four-connected.
            Blob blob{{x, y, 1, 1}, 0};
            int right = x;
            int bottom = y;
            stack.assign(1, {x, y});
            seen[index(x, y)] = true;
            while (!stack.empty()) {
                const auto [px, py] = stack.back();
                stack.pop_back();
                ++blob.pixels;
                blob.bounds.x = std::min(blob.bounds.x, px);
                blob.bounds.y = std::min(blob.bounds.y, py);
                right = std::max(right, px);
                bottom = std::max(bottom, py);
                for (const auto& [dx, dy] : {std::pair{1, 0}, {-1, 0}, {0, 1}, {0, -1}}) {
                    const int nx = px + dx;
                    const int ny = py + dy;
                    if (nx >= 0 && ny >= 0 && nx < image.width && ny < image.height && !seen[index(nx, ny)] &&
                        !is_ignored(nx, ny) && image.at(nx, ny) == black) {
                        seen[index(nx, ny)] = true;
                        stack.emplace_back(nx, ny);
                    }
                }
            }
            blob.bounds.width = right - blob.bounds.x + 1;
            blob.bounds.height = bottom - blob.bounds.y + 1;
            scene.blobs.push_back(blob);
        }
    }
    return scene;
}

std::string tool(const char* configured_path, const char* name)
{
    if (configured_path == nullptr || *configured_path == '\0') {
        throw std::runtime_error(std::string{name} +
                                 " is not installed: the Wayland tests need it (scripts/test installs it)");
    }
    return configured_path;
}

// ---------------------------------------------------------------------------
// The virtual pointer: a client of the compositor's own, run by the test.

struct HeadlessSway::Pointer {
    struct display_deleter {
        void operator()(wl_display* d) const { wl_display_disconnect(d); }
    };
    std::unique_ptr<wl_display, display_deleter> display;
    wl_registry* registry = nullptr;
    zwlr_virtual_pointer_manager_v1* manager = nullptr;
    zwlr_virtual_pointer_v1* pointer = nullptr;

    explicit Pointer(const std::string& socket_path)
    {
        display.reset(wl_display_connect(socket_path.c_str()));
        if (!display) {
            throw std::runtime_error("cannot connect to " + socket_path + " for a virtual pointer");
        }
        registry = wl_display_get_registry(display.get());
        static constexpr wl_registry_listener listener{
            .global =
                [](void* data, wl_registry* r, std::uint32_t name, const char* interface,
                   std::uint32_t /*version*/) {
                    if (std::string_view{interface} == zwlr_virtual_pointer_manager_v1_interface.name) {
                        static_cast<Pointer*>(data)->manager = static_cast<zwlr_virtual_pointer_manager_v1*>(
                            wl_registry_bind(r, name, &zwlr_virtual_pointer_manager_v1_interface, 1));
                    }
                },
            .global_remove = [](void*, wl_registry*, std::uint32_t) {},
        };
        wl_registry_add_listener(registry, &listener, this);
        wl_display_roundtrip(display.get());
        if (manager == nullptr) {
            throw std::runtime_error("the compositor offers no zwlr_virtual_pointer_manager_v1");
        }
        pointer = zwlr_virtual_pointer_manager_v1_create_virtual_pointer(manager, nullptr);
        sync();
    }
    ~Pointer()
    {
        for (void* proxy :
             {static_cast<void*>(pointer), static_cast<void*>(manager), static_cast<void*>(registry)}) {
            if (proxy != nullptr) {
                wl_proxy_destroy(static_cast<wl_proxy*>(proxy));
            }
        }
    }
    Pointer(const Pointer&) = delete;
    Pointer& operator=(const Pointer&) = delete;

    // Until the compositor has handled everything sent so far.
    void sync() const
    {
        if (wl_display_roundtrip(display.get()) < 0) {
            throw std::runtime_error("lost the virtual pointer's connection to the compositor");
        }
    }

    static std::uint32_t now_ms()
    {
        return static_cast<std::uint32_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count());
    }

    void move(int x, int y, int width, int height) const
    {
        zwlr_virtual_pointer_v1_motion_absolute(
            pointer, now_ms(), static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y),
            static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height));
        zwlr_virtual_pointer_v1_frame(pointer);
    }

    void button(bool pressed) const
    {
        zwlr_virtual_pointer_v1_button(pointer, now_ms(), BTN_LEFT, pressed ? 1 : 0);
        zwlr_virtual_pointer_v1_frame(pointer);
    }
};

// ---------------------------------------------------------------------------

HeadlessSway::RuntimeDir::RuntimeDir() : path(make_runtime_dir()) {}

HeadlessSway::RuntimeDir::~RuntimeDir()
{
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

HeadlessSway::HeadlessSway(const SwayOptions& options) : options_(options)
{
    const std::string sway = tool(SWAY_PATH, "sway");
    tool(GRIM_PATH, "grim");
    tool(SWAYBG_PATH, "swaybg (the solid background)");
    const std::string config = runtime_dir_.path + "/config";
    {
        std::ofstream file{config};
        // The exec runs once the compositor is up; descriptor 3 is the
        // test's pipe.
        file << "xwayland disable\n"
             << "output HEADLESS-1 mode " << options_.width << 'x' << options_.height << " bg "
             << hex(options_.background) << " solid_color\n"
             << "exec sh -c 'echo ready >&3'\n";
    }
    if (::chown(config.c_str(), unprivileged.uid, unprivileged.gid) != 0) {
        throw_errno("chown " + config);
    }

    Pipe ready = make_pipe();
    SpawnRequest request;
    request.argv = {sway, "--config", config};
    request.environment_changes = {
        {"XDG_RUNTIME_DIR", runtime_dir_.path},
        {"HOME", runtime_dir_.path},
        {"WLR_BACKENDS", "headless"},
        {"WLR_RENDERER", "pixman"},
        {"WLR_LIBINPUT_NO_DEVICES", "1"},
        {"WAYLAND_DISPLAY", std::nullopt},
        {"DISPLAY", std::nullopt},
    };
    request.descriptors = {{0, dev_null_descriptor},
                           {1, ChildDescriptor::appended_file(runtime_dir_.path + "/sway.log")},
                           {2, ChildDescriptor::appended_file(runtime_dir_.path + "/sway.log")},
                           {3, ready.write_end.get()}};
    request.own_process_group = true;
    request.dies_with_parent = true;
    request.run_as = unprivileged;
    process_.emplace(request);
    ready.write_end.reset();

    PipeReader reader{std::move(ready.read_end)};
    const auto line = reader.read_line(deadline_in(20s));
    if (line != "ready") {
        std::ifstream log{runtime_dir_.path + "/sway.log"};
        std::string last;
        for (std::string l; std::getline(log, l);) {
            last = l;
        }
        const bool running = process_->wait_for_exit(deadline_in(0s)) == ProcessEnd{};
        throw std::runtime_error(
            "sway could not be started as uid 65534 (headless, pixman) in " + runtime_dir_.path + ": " +
            (running ? "no sign of readiness in 20 s" : "it ended; last log line: " + last));
    }
    pointer_ = std::make_unique<Pointer>(runtime_dir_.path + "/wayland-1");
    park_pointer();
    // swaybg paints the background a moment after the output is there.
    const auto deadline = deadline_in(20s);
    for (;;) {
        const Image shot = screenshot();
        if (shot.width == options_.width && shot.at(shot.width / 2, shot.height / 2) == options_.background) {
            break;
        }
        if (Clock::now() > deadline) {
            throw std::runtime_error("sway's output never showed its background " + hex(options_.background));
        }
    }
}

HeadlessSway::~HeadlessSway()
{
    // The pointer's connection first, then the compositor, then its directory.
    pointer_.reset();
    process_.reset();
}

std::map<std::string, std::optional<std::string>> HeadlessSway::client_environment() const
{
    return {
        {"XDG_RUNTIME_DIR", runtime_dir_.path},
        {"WAYLAND_DISPLAY", "wayland-1"},
        {"DISPLAY", std::nullopt},
        {"HOME", runtime_dir_.path},
        {"LANG", "C.UTF-8"},
    };
}

std::string HeadlessSway::swaymsg(const std::vector<std::string>& arguments)
{
    const std::string socket = only_match(runtime_dir_.path + "/sway-ipc.*.sock");
    if (socket.empty()) {
        throw std::runtime_error("sway's IPC socket is not in " + runtime_dir_.path);
    }
    Pipe out = make_pipe();
    SpawnRequest request;
    request.argv = {tool(SWAYMSG_PATH, "swaymsg"), "--socket", socket};
    request.argv.insert(request.argv.end(), arguments.begin(), arguments.end());
    request.descriptors = {{0, dev_null_descriptor}, {1, out.write_end.get()}, {2, out.write_end.get()}};
    request.run_as = unprivileged;
    request.dies_with_parent = true;
    ChildProcess child{request};
    out.write_end.reset();
    PipeReader reader{std::move(out.read_end)};
    const auto deadline = deadline_in(20s);
    std::string output = reader.read_to_eof(deadline);
    const ProcessEnd end = child.wait_for_exit(deadline);
    if (end != exited_with(0)) {
        std::ostringstream why;
        why << "swaymsg";
        for (const auto& a : arguments) {
            why << ' ' << a;
        }
        why << ": " << end << ": " << output;
        throw std::runtime_error(why.str());
    }
    return output;
}

void HeadlessSway::set_scale(int scale)
{
    swaymsg({"output", "HEADLESS-1", "scale", std::to_string(scale)});
    scale_ = scale;
    // The compositor has applied it once a screenshot has the new size
    // (still the mode's size) and the output reports it.
    const std::string outputs = swaymsg({"-t", "get_outputs"});
    if (outputs.find("\"scale\": " + std::to_string(scale)) == std::string::npos) {
        throw std::runtime_error("sway did not apply scale " + std::to_string(scale) + ": " + outputs);
    }
    park_pointer();
}

Image HeadlessSway::screenshot()
{
    Pipe out = make_pipe();
    SpawnRequest request;
    request.argv = {tool(GRIM_PATH, "grim"), "-t", "ppm", "-"};
    request.environment_changes = client_environment();
    request.descriptors = {{0, dev_null_descriptor}, {1, out.write_end.get()}, {2, dev_null_descriptor}};
    request.run_as = unprivileged;
    request.dies_with_parent = true;
    ChildProcess child{request};
    out.write_end.reset();
    PipeReader reader{std::move(out.read_end)};
    const auto deadline = deadline_in(20s);
    const std::string data = reader.read_to_eof(deadline);
    const ProcessEnd end = child.wait_for_exit(deadline);
    if (end != exited_with(0)) {
        std::ostringstream why;
        why << "grim failed: " << end;
        throw std::runtime_error(why.str());
    }
    return parse_ppm(data);
}

Scene HeadlessSway::scene(std::optional<Rgb> background)
{
    // The pointer's image, if the compositor draws one, hangs down and to
    // the right of its position.
    const Rect pointer_image{(pointer_x_ - 16) * scale_, (pointer_y_ - 16) * scale_, 48 * scale_,
                             48 * scale_};
    return analyse(screenshot(), background.value_or(options_.background), {pointer_image});
}

Scene HeadlessSway::wait_for_blobs(std::size_t count, Clock::time_point deadline)
{
    for (;;) {
        Scene now = scene();
        const auto solid = static_cast<std::size_t>(
            std::count_if(now.blobs.begin(), now.blobs.end(), [](const Blob& b) { return b.solid(); }));
        if (solid >= count) {
            return now;
        }
        if (Clock::now() > deadline) {
            throw std::runtime_error("the screen showed " + std::to_string(solid) + " squares, not " +
                                     std::to_string(count) + ", by the deadline");
        }
    }
}

void HeadlessSway::move_pointer(int x, int y)
{
    pointer_->move(x, y, options_.width / scale_, options_.height / scale_);
    pointer_->sync();
    pointer_x_ = x;
    pointer_y_ = y;
}

void HeadlessSway::click(int x, int y)
{
    pointer_->move(x, y, options_.width / scale_, options_.height / scale_);
    pointer_->button(true);
    pointer_->button(false);
    pointer_->sync();
    pointer_x_ = x;
    pointer_y_ = y;
}

void HeadlessSway::park_pointer()
{
    move_pointer(options_.width / scale_ - 1, options_.height / scale_ - 1);
}

void HeadlessSway::kill()
{
    pointer_.reset();
    process_->kill();
}

ProgramRun start_program(const HeadlessSway& sway, const std::string& program,
                         const std::map<std::string, std::optional<std::string>>& environment_changes)
{
    // A copy in the runtime directory: the build tree may lie where the
    // unprivileged user cannot reach it (under /root, say).
    const std::filesystem::path copy = std::filesystem::path{sway.runtime_dir()} / "dead-pixels";
    std::filesystem::copy_file(program, copy, std::filesystem::copy_options::overwrite_existing);
    if (::chown(copy.c_str(), unprivileged.uid, unprivileged.gid) != 0 || ::chmod(copy.c_str(), 0755) != 0) {
        throw_errno("chown/chmod " + copy.string());
    }
    Pipe out = make_pipe();
    Pipe err = make_pipe();
    SpawnRequest request;
    request.argv = {copy.string()};
    request.environment_changes = sway.client_environment();
    for (const auto& [name, value] : environment_changes) {
        request.environment_changes[name] = value;
    }
    request.descriptors = {{0, dev_null_descriptor}, {1, out.write_end.get()}, {2, err.write_end.get()}};
    request.run_as = unprivileged;
    request.dies_with_parent = true;
    ProgramRun run{ChildProcess{request}, PipeReader{std::move(out.read_end)},
                   PipeReader{std::move(err.read_end)}};
    return run;
}

std::vector<std::string> read_lines(PipeReader& reader, std::size_t count, Clock::time_point deadline)
{
    std::vector<std::string> lines;
    while (lines.size() < count) {
        auto line = reader.read_line(deadline);
        if (!line) {
            break;
        }
        lines.push_back(std::move(*line));
    }
    return lines;
}

}  // namespace wayland_test
