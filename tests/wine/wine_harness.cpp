// SPDX-License-Identifier: MIT
// The Wine harness (see wine_harness.h): the desktops, their prefixes and
// Wine's desktop process kept up, and what the tests read off the screen.
#include "wine_harness.h"

#include <cmath>
#include <iostream>
#include <sstream>

namespace wine_test {

// Made when the first test that uses it runs, so that a run of some
// tests makes only the desktops they use; then kept for the run.
void wine_desktop::make_ready()
{
    if (made_) {
        return;
    }
    made_ = true;
    for (const std::string tool : {DEAD_PIXELS_WINDOWS_EXE, WINE_PATH, WINESERVER_PATH, XVFB_PATH}) {
        if (access(tool.c_str(), F_OK) != 0) {
            skip_reason = tool + " is not there: the Wine test needs Wine, Xvfb and a cross-built program";
            return;
        }
    }
    if (speed_up > 1 && std::string{BACKEND_PROBE_EXE}.empty()) {
        skip_reason = "a sped-up clock needs the backend probe, to keep Wine's desktop up";
        return;
    }
    try {
        prepare();
    } catch (const std::exception& error) {
        setup_error = error.what();
    }
}

void wine_desktop::TearDown()
{
    if (!wine_environment.empty()) {
        // Ends every Windows process of the prefix, then the server itself.
        for (const char* option : {"-k", "-w"}) {
            try {
                run_to_end(wine_command({WINESERVER_PATH, option}, "wineserver.log"), 30s);
            } catch (const std::exception& error) {
                std::cerr << "wineserver " << option << ": " << error.what() << '\n';
            }
        }
    }
    desktop_keeper_.reset();
    clock_.reset();
    screen.reset();
    xvfb_.reset();
    if (!directory.empty()) {
        std::error_code ignored;
        fs::remove_all(directory, ignored);
    }
}

// Runs a Wine command to its end; throws if it fails or hangs.
void wine_desktop::wine(const std::vector<std::string>& arguments)
{
    std::vector<std::string> argv{WINE_PATH};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const ProcessEnd end = run_to_end(wine_command(argv, "wine-setup.log"), wine_command_limit);
    if (end != exited_with(0)) {
        std::ostringstream message;
        message << "wine " << arguments.at(0) << " " << end << ":\n"
                << file_contents(directory / "wine-setup.log");
        throw std::runtime_error(message.str());
    }
}

void wine_desktop::prepare()
{
    const auto started = std::chrono::steady_clock::now();
    std::string pattern = (fs::path{WORK_DIRECTORY} / "run-XXXXXX").string();
    fs::create_directories(WORK_DIRECTORY);
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot make a directory in " + std::string{WORK_DIRECTORY});
    }
    directory = pattern;

    const fs::path server_log = directory / "x-server.log";
    std::string display;
    try {
        if (monitors.size() == 1) {
            const monitor& only = monitors.front();
            xvfb_ = std::make_unique<XvfbServer>(
                XvfbOptions{.screen = std::to_string(only.width) + "x" + std::to_string(only.height) + "x24",
                            .log_path = server_log.string()});
            display = xvfb_->display();
        } else {
            xephyr_ = std::make_unique<xinerama_display>(monitors, server_log.string());
            display = xephyr_->display();
        }
    } catch (const std::runtime_error& error) {
        throw std::runtime_error(error.what() + (":\n" + file_contents(server_log)));
    }
    screen = std::make_unique<x_screen>(display);

    wine_environment = {
        {"WINEDEBUG", "-all"},
        // No offer to install Mono or Gecko: nothing here needs them.
        {"WINEDLLOVERRIDES", "mscoree,mshtml="},
        {"DISPLAY", display},
    };
    make_prefix();
    // A crash then fails the test at once instead of waiting on a dialog.
    wine({"reg", "add", R"(HKCU\Software\Wine\WineDbg)", "/v", "ShowCrashDialog", "/t", "REG_DWORD", "/d",
          "0", "/f"});
    if (monitors.size() > 1) {
        // Monitors from Xinerama rather than from RandR, which knows of
        // the first screen only, and the primary one by its place among
        // them. Wine reads these when its desktop starts: the server and
        // all it runs start again.
        const std::string x11_driver = R"(HKCU\Software\Wine\X11 Driver)";
        wine({"reg", "add", x11_driver, "/v", "UseXRandR", "/t", "REG_SZ", "/d", "N", "/f"});
        wine({"reg", "add", x11_driver, "/v", "PrimaryMonitor", "/t", "REG_SZ", "/d", std::to_string(primary),
              "/f"});
        restart_server();
    }
    if (speed_up > 1) {
        // The prefix is made at the real pace; from here on the server,
        // whose timers the programs wait on, and every program runs on
        // one clock, the same in every process (each one's own would set
        // them apart, and a timeout one sets would be past for another).
        // It goes at the real pace while Wine's desktop and services come
        // up, whose own timeouts a loaded machine misses on a clock
        // twenty times as fast, and faster once they are up.
        clock_ = std::make_unique<SharedFasterClock>(speed_up);
        for (auto& [name, value] : clock_->environment()) {
            wine_environment[name] = value;
        }
        restart_server();
        keep_desktop();
        clock_->speed_up();
    }
    const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started);
    std::cout << "[   WINE   ] " << (xephyr_ ? "Xephyr " : "Xvfb ") << display << " of " << monitors.size()
              << " monitor(s) and a new Wine prefix ready in " << took.count() << " s"
              << (speed_up > 1 ? ", its clock sped up " + std::to_string(speed_up) + " times" : "")
              << std::endl;
}

// A new prefix, and a server for it that stays between the tests, so
// that every test's program starts warm: until -k, or half a minute
// without a program should the run be killed. The server needs the
// prefix's directory; wineboot then fills it. Under a heavy load
// wineboot now and then ends with status 53, "could not load
// kernel32.dll", in a prefix it has only begun: then the server is
// ended and the prefix made anew in a directory of its own, a few times.
void wine_desktop::make_prefix()
{
    constexpr int tries = 3;
    for (int attempt = 1;; ++attempt) {
        const fs::path prefix = directory / ("prefix-" + std::to_string(attempt));
        wine_environment["WINEPREFIX"] = prefix.string();
        fs::create_directory(prefix);
        try {
            const ProcessEnd server =
                run_to_end(wine_command({WINESERVER_PATH, "-p30"}, "wineserver.log"), 30s);
            if (server != exited_with(0)) {
                std::ostringstream message;
                message << "wineserver -p30 " << server;
                throw std::runtime_error(message.str());
            }
            wine({"wineboot", "--init"});
        } catch (const std::runtime_error& error) {
            if (attempt == tries) {
                throw;
            }
            std::cout << "[   WINE   ] a new prefix at try " << attempt << ": " << error.what() << std::endl;
            for (const char* option : {"-k", "-w"}) {
                run_to_end(wine_command({WINESERVER_PATH, option}, "wineserver.log"), 30s);
            }
            continue;
        }
        if (attempt > 1) {
            std::cout << "[   WINE   ] a new prefix made at try " << attempt << std::endl;
        }
        return;
    }
}

// Wine's desktop process, which the first program of a prefix starts, is
// kept for the run by an idle program, once it is up and sees the X
// screen whole: a program that found it coming up could find a screen
// of 1024 by 768, Wine's stand-in for monitors it has not learnt of yet.
// It comes up at the real pace; a few tries all the same.
void wine_desktop::keep_desktop()
{
    constexpr int tries = 3;
    const std::string log = (directory / "desktop-keeper.log").string();
    for (int attempt = 1; attempt <= tries; ++attempt) {
        Pipe keeper_out = make_pipe();
        auto keeper = std::make_unique<ChildProcess>(SpawnRequest{
            .argv = {WINE_PATH, BACKEND_PROBE_EXE, "idle"},
            .environment_changes = wine_environment,
            .descriptors = {{0, dev_null_descriptor},
                            {1, keeper_out.write_end.get()},
                            {2, ChildDescriptor::appended_file(log)}},
            .own_process_group = true,
            .dies_with_parent = true,
        });
        keeper_out.write_end.reset();
        PipeReader out{std::move(keeper_out.read_end)};
        std::optional<std::string> seen = out.read_line(deadline_in(start_limit));
        if (seen && !seen->empty() && seen->back() == '\r') {
            seen->pop_back();
        }
        const std::string whole =
            "screen " + std::to_string(screen->width()) + " " + std::to_string(screen->height());
        if (seen == std::optional<std::string>{whole}) {
            if (attempt > 1) {
                std::cout << "[   WINE   ] Wine's desktop up at try " << attempt << std::endl;
            }
            desktop_keeper_ = std::move(keeper);
            return;
        }
        keeper->kill();
        std::cout << "[   WINE   ] Wine's desktop at try " << attempt << ": " << seen.value_or("no screen")
                  << std::endl;
        restart_server();
    }
    throw std::runtime_error("Wine's desktop did not come up in " + std::to_string(tries) +
                             " tries: " + file_contents(log));
}

// Ends the prefix's server and everything it runs, then starts it again
// with the environment as it is now.
void wine_desktop::restart_server()
{
    for (const char* option : {"-k", "-w", "-p30"}) {
        const ProcessEnd end = run_to_end(wine_command({WINESERVER_PATH, option}, "wineserver.log"), 30s);
        if (end != exited_with(0) && option != std::string{"-k"}) {  // -k with nothing to end fails
            std::ostringstream message;
            message << "wineserver " << option << " " << end;
            throw std::runtime_error(message.str());
        }
    }
}

wine_desktop* add_desktop(std::vector<monitor> monitors, std::size_t primary = 0, int speed_up = 1)
{
    return static_cast<wine_desktop*>(
        ::testing::AddGlobalTestEnvironment(new wine_desktop{std::move(monitors), primary, speed_up}));
}

wine_desktop* const one_monitor = add_desktop({{0, 0, 1024, 768}});
wine_desktop* const two_monitors = add_desktop({left_monitor, primary_monitor}, 1);
wine_desktop* const fast_clock = add_desktop({{0, 0, 1600, 1200}}, 0, long_run_speed_up);

bool is_square(const Patch& p)
{
    return p.solid() && p.bounds.width == p.bounds.height && p.bounds.width >= smallest_side &&
           p.bounds.width <= largest_side;
}

bool is_wholly_on(const Rect& r, const monitor& m)
{
    return r.x > m.x && r.y > m.y && r.x + r.width < m.x + m.width && r.y + r.height < m.y + m.height;
}

std::string describe(const Scene& scene)
{
    std::ostringstream text;
    text << scene.patches.size() << " black patches";
    for (std::size_t i = 0; i < scene.patches.size() && i < 20; ++i) {
        text << "\n  " << describe(scene.patches[i]);
    }
    if (scene.stray_pixels > 0) {
        text << "\n  and " << scene.stray_pixels << " pixels neither black nor the backdrop's colour, "
             << hex(scene.first_stray) << " at " << describe(scene.first_stray_at);
    }
    return text.str();
}

std::string describe(const std::vector<x_window>& windows)
{
    std::ostringstream text;
    for (const x_window& w : windows) {
        text << "\n  " << describe(w.area) << (w.viewable ? " viewable" : " unmapped")
             << (w.override_redirect ? " override-redirect" : "");
    }
    return text.str();
}

std::size_t most_windows(int width, int height)
{
    const auto across = static_cast<std::size_t>((width + tile_side - 1) / tile_side);
    const auto down = static_cast<std::size_t>((height + tile_side - 1) / tile_side);
    return across * down + 2;
}

bool exited_with_0(const ProcessEnd& end)
{
    return end == exited_with(0);
}

std::optional<Rect> black_spot(const Image& image)
{
    const std::optional<Rect> block =
        black_block(image, 3, {0, image.height / 2 - 1, image.width, image.height - image.height / 2 + 1});
    return block ? std::optional<Rect>{Rect{block->x + 1, block->y + 1, 1, 1}} : std::nullopt;
}

}  // namespace wine_test
