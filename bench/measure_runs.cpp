// SPDX-License-Identifier: MIT
// bench_measure's measurements (see measure_runs.h): the clients on their
// servers, the observer clicking and watching, the readings the clients
// hand over (bench/probe.h).
#include "measure_runs.h"

#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "harness.h"
#include "spawned_child.h"

namespace bench_measure {

using namespace bench_harness;

namespace {

double ns_to(std::int64_t ns, double unit_ns)
{
    return static_cast<double>(ns) / unit_ns;
}

struct reading {
    std::int64_t time_ns = 0;
    std::int64_t cpu_ns = 0;
    long rss_kib = 0;
    long anonymous_kib = 0;
    long wakeups = 0;
};

reading expect_reading(test_support::PipeReader& lines, const std::string& label,
                       clock_type::time_point deadline)
{
    const auto line = lines.read_line(deadline);
    std::istringstream fields{line.value_or("")};
    std::string got;
    reading r;
    if (!(fields >> got >> r.time_ns >> r.cpu_ns >> r.rss_kib >> r.anonymous_kib >> r.wakeups) ||
        got != label) {
        throw std::runtime_error("expected a '" + label + "' reading from the client, got '" +
                                 line.value_or("<nothing>") + "'");
    }
    return r;
}

void expect_clean_exit(test_support::ChildProcess& child, const std::string& what)
{
    if (child.wait_for_exit(clock_type::now() + 60s) != test_support::exited_with(0)) {
        throw std::runtime_error(what + " did not exit cleanly");
    }
}

std::string joined(const std::vector<long>& counts)
{
    std::ostringstream text;
    for (std::size_t k = 0; k < counts.size(); ++k) {
        text << (k > 0 ? "," : "") << counts[k];
    }
    return text.str();
}

// One square maker of a group, on a server of its own.
struct group_member {
    const square_maker* maker;
    test_support::XvfbServer server{bench_screen()};
    observer watcher{server.display()};
    test_support::Pipe to_child = test_support::make_pipe();
    test_support::Pipe from_child = test_support::make_pipe();
    std::unique_ptr<test_support::ChildProcess> child;
    test_support::PipeReader lines;
    reading start;
    reading filled;  // at the latest mark
    pass_result result;

    group_member(const square_maker& m, const std::vector<long>& marks, long window) : maker(&m)
    {
        test_support::SpawnRequest request =
            child_request(maker->argv(joined(marks), window), server.display());
        request.descriptors = {{0, to_child.read_end.get()}, {1, from_child.write_end.get()}};
        child = std::make_unique<test_support::ChildProcess>(request);
        to_child.read_end.reset();
        from_child.write_end.reset();
        lines = test_support::PipeReader{std::move(from_child.read_end)};
    }

    void go()
    {
        if (::write(to_child.write_end.get(), "go\n", 3) != 3) {
            test_support::throw_errno("write to " + maker->name);
        }
    }

    reading expect(const std::string& label, clock_type::time_point deadline)
    {
        return expect_reading(lines, label, deadline);
    }
};

// One idle client: its own server, watched from its first square on.
struct idle_run {
    test_support::XvfbServer server{bench_screen()};
    observer watcher{server.display()};
    std::unique_ptr<test_support::ChildProcess> child;
    clock_type::time_point first_square;
    std::int64_t cpu_ns = 0;
    long wakeups = 0;
    std::size_t windows = 0;

    explicit idle_run(std::vector<std::string> argv)
    {
        watcher.watch_root(true);
        child =
            std::make_unique<test_support::ChildProcess>(child_request(std::move(argv), server.display()));
    }

    void begin()
    {
        first_square = watcher.wait_for_first_map(clock_type::now() + 30s);
        watcher.watch_root(false);
        cpu_ns = cpu_ns_of(child->pid());
        wakeups = wakeups_of(child->pid());
        windows = watcher.foreign_windows().size();
    }

    figures end(std::chrono::seconds length)
    {
        std::this_thread::sleep_until(first_square + length);
        figures f;
        const double seconds = std::chrono::duration<double>(clock_type::now() - first_square).count();
        f["idle_cpu_ms"] = ns_to(cpu_ns_of(child->pid()) - cpu_ns, 1e6);
        f["idle_wakeups"] = static_cast<double>(wakeups_of(child->pid()) - wakeups);
        f["idle_ticks"] = static_cast<double>(watcher.foreign_windows().size() - windows);
        f["idle_seconds"] = seconds;
        // Per tick, so that a tick more or less on either side does not count.
        f["idle_cpu_ms_per_300_ticks"] = f["idle_cpu_ms"] / f["idle_ticks"] * 300;
        f["idle_wakeups_per_tick"] = f["idle_wakeups"] / f["idle_ticks"];
        f["idle_wakeups_per_second"] = f["idle_wakeups"] / seconds;
        child->kill();
        return f;
    }
};

}  // namespace

// A round of square makers, each on a fresh server. They make their squares
// up to each mark side by side, but each timed stretch and each stop runs
// alone, while the others wait: the makers measured one right after the
// other, the load of the machine falls on them alike. order_shift turns the
// order they take their turns in, and it turns once more at every mark.
std::vector<pass_result> run_round(const std::vector<const square_maker*>& makers,
                                   const std::vector<long>& marks, long window, int motions,
                                   std::size_t order_shift)
{
    std::vector<std::unique_ptr<group_member>> members;
    members.reserve(makers.size());
    for (const square_maker* maker : makers) {
        members.push_back(std::make_unique<group_member>(*maker, marks, window));
    }
    // 10,000 squares take a while on a busy machine, but never this long.
    const auto patience = clock_type::now() + 1800s;
    const auto in_turn = [&members](std::size_t shift) {
        std::vector<group_member*> order;
        for (std::size_t k = 0; k < members.size(); ++k) {
            order.push_back(members[(k + shift) % members.size()].get());
        }
        return order;
    };
    for (auto& member : members) {
        member->start = member->expect("start", patience);
    }
    for (std::size_t m = 0; m < marks.size(); ++m) {
        for (auto& member : members) {
            member->filled = member->expect("filled", patience);
        }
        for (group_member* member : in_turn(order_shift + m)) {
            figures& f = member->result.at[marks[m]];
            // What the squares on screen cost the pointer: the server's CPU
            // per motion while the client waits.
            if (motions > 0) {
                const std::int64_t before = cpu_ns_of(member->server.pid());
                member->watcher.sweep_pointer(motions);
                f["motion_server_us"] = ns_to(cpu_ns_of(member->server.pid()) - before, 1e3) / motions;
            }
            const std::int64_t server_before = cpu_ns_of(member->server.pid());
            member->go();
            const reading begin = member->expect("begin", patience);
            const reading end = member->expect("end", patience);
            const std::int64_t server_after = cpu_ns_of(member->server.pid());
            const reading& at_mark = member->filled;
            const double squares = static_cast<double>(window);
            f["square_us"] = ns_to(end.time_ns - begin.time_ns, 1e3) / squares;
            f["square_cpu_us"] = ns_to(end.cpu_ns - begin.cpu_ns, 1e3) / squares;
            f["square_server_cpu_us"] = ns_to(server_after - server_before, 1e3) / squares;
            f["square_wakeups"] = static_cast<double>(end.wakeups - begin.wakeups) / squares;
            f["rss_growth_kib"] = static_cast<double>(at_mark.rss_kib - member->start.rss_kib);
            f["anonymous_growth_kib"] =
                static_cast<double>(at_mark.anonymous_kib - member->start.anonymous_kib);
        }
        for (auto& member : members) {
            member->go();
        }
    }

    // The stops: a click on a square, until the server has none of its windows.
    for (group_member* member : in_turn(order_shift + marks.size())) {
        observer& watcher = member->watcher;
        const std::vector<xcb_window_t> windows = watcher.foreign_windows();
        const Point target = watcher.click_target(windows);
        watcher.watch_root(true);
        watcher.move_pointer(target);
        watcher.drain_events();
        const std::int64_t server_at_click = cpu_ns_of(member->server.pid());
        const auto clicked = clock_type::now();
        watcher.click();
        const auto cleared = watcher.wait_for_destroyed(windows, clock_type::now() + 600s);
        figures& f = member->result.stop;
        f["stop_ms"] = std::chrono::duration<double, std::milli>(cleared - clicked).count();
        f["stop_server_cpu_ms"] = ns_to(cpu_ns_of(member->server.pid()) - server_at_click, 1e6);
        expect_clean_exit(*member->child, member->maker->name);
    }
    std::vector<pass_result> results;
    results.reserve(members.size());
    for (auto& member : members) {
        results.push_back(member->result);
    }
    return results;
}

// The time from exec to the first square mapped, and the client's CPU time
// until then: less at the mercy of the machine's load than the time.
figures run_startup(const command& what)
{
    test_support::XvfbServer server{bench_screen()};
    observer watcher{server.display()};
    watcher.watch_root(true);
    const auto started = clock_type::now();
    bench_spawn::spawned_child child{child_request(what.argv, server.display(), what.environment)};
    const auto mapped = watcher.wait_for_first_map(clock_type::now() + 30s);
    const std::int64_t cpu = cpu_ns_of(child.pid());
    child.kill();
    return {{"startup_ms", std::chrono::duration<double, std::milli>(mapped - started).count()},
            {"startup_cpu_ms", ns_to(cpu, 1e6)}};
}

// From exec to exit, for a program that ends at once: what loading it costs,
// in time and in CPU time.
figures run_to_exit(const command& what)
{
    const auto started = clock_type::now();
    bench_spawn::spawned_child child{child_request(what.argv, std::nullopt, what.environment)};
    if (!child.wait(clock_type::now() + 30s)) {
        throw std::runtime_error(what.name + " did not exit");
    }
    return {{"exit_ms", std::chrono::duration<double, std::milli>(clock_type::now() - started).count()},
            {"exit_cpu_ms", ns_to(child.cpu_ns(), 1e6)}};
}

// Runs every command once a round, a fresh Xvfb each, in an order turned by
// one each round, so that all of them see the same load of the machine.
void time_in_rounds(const std::vector<command>& commands, int runs, figures (*time)(const command&),
                    samples& all)
{
    for (int run = 0; run < runs; ++run) {
        for (std::size_t k = 0; k < commands.size(); ++k) {
            const command& next = commands[(k + static_cast<std::size_t>(run)) % commands.size()];
            for (const auto& [figure, value] : time(next)) {
                all[next.name][figure][0].push_back(value);
            }
        }
    }
}

// The program and the floor idle side by side, each on its own server, so
// that the machine's load falls on both alike.
std::pair<figures, figures> run_idle_pair(const std::string& program_path, std::chrono::seconds length)
{
    idle_run program{{program_path}};
    idle_run floor{{FLOOR_PATH, "idle"}};
    program.begin();
    floor.begin();
    figures p = program.end(length);
    figures f = floor.end(length);
    return {p, f};
}

}  // namespace bench_measure
