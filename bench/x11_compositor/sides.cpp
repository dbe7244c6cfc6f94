// SPDX-License-Identifier: MIT
// The sides of the X11 compositor benchmark (sides.h): the real program
// under libfaketime, and the two designs through bench_x11_client.
#include "sides.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "square_count.h"
#include "x_probe.h"

namespace bench_x11 {

using namespace std::chrono_literals;
using test_support::ChildProcess;
using test_support::Clock;
using test_support::deadline_in;
using test_support::ProcessEnd;
using test_support::SpawnRequest;

namespace {

std::optional<int> exit_status(ChildProcess& child, std::chrono::seconds patience)
{
    const ProcessEnd end = child.wait_for_exit(deadline_in(patience));
    if (end.kind != ProcessEnd::Kind::exited) {
        return std::nullopt;
    }
    return end.number;
}

// A design: bench_x11_client, driven through its standard input.
class design_side final : public side {
public:
    design_side(desktop& on, const side_paths& paths, const std::vector<std::string>& arguments)
    {
        test_support::Pipe commands = test_support::make_pipe();
        test_support::Pipe answers = test_support::make_pipe();
        std::vector<std::string> argv{on.runnable(paths.client, "bench_x11_client")};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        child_.emplace(on.start_client(SpawnRequest{
            .argv = argv,
            .descriptors = {{0, commands.read_end.get()}, {1, answers.write_end.get()}},
        }));
        to_client_ = std::move(commands.write_end);
        from_client_ = test_support::PipeReader{std::move(answers.read_end)};
    }

    pid_t pid() const override { return child_->pid(); }
    long fill_to(long n) override
    {
        command("fill " + std::to_string(std::max(n, made_)) + " 0");
        made_ = std::max(n, made_);
        expect("filled");
        return made_;
    }
    bool pacable() const override { return true; }
    long make(long k, int pace_ms, const std::function<void()>& made) override
    {
        made_ += k;
        command("fill " + std::to_string(made_) + " " + std::to_string(pace_ms));
        expect("filled");
        made();
        return k;
    }
    std::optional<std::size_t> heap_bytes() override
    {
        command("memory");
        std::istringstream fields{expect("memory")};
        std::string label;
        std::size_t bytes = 0;
        fields >> label >> bytes;
        return bytes;
    }
    void wake() override {}
    std::optional<int> wait_for_exit(std::chrono::seconds patience) override
    {
        return exit_status(*child_, patience);
    }

private:
    void command(const std::string& line)
    {
        const std::string text = line + "\n";
        if (::write(to_client_.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
            throw std::runtime_error("bench_x11_client is gone");
        }
    }
    std::string expect(const std::string& label)
    {
        const auto line = from_client_.read_line(deadline_in(3600s));
        if (!line || line->rfind(label, 0) != 0) {
            throw std::runtime_error("bench_x11_client said '" + line.value_or("<nothing: it is gone>") +
                                     "', not '" + label + "'");
        }
        return *line;
    }

    std::optional<ChildProcess> child_;
    test_support::UniqueFd to_client_;
    test_support::PipeReader from_client_;
    long made_ = 0;
};

// The real program, its clock program_speedup times as fast, held between
// its stretches. Its squares are counted by its windows while it has one a
// square; once it shows fewer windows than squares (tiles), from the black
// pixels they show (test_support::squares_from_black), since its pace is
// not its clock's alone: the next square comes 200 ms of its clock after a
// tick is done, and a tick waits for the X server, so that at 20 times the
// speed a server slow to answer holds it back.
class program_side final : public side {
public:
    program_side(desktop& on, const std::string& program, const std::string& faketime,
                 bench_harness::observer& observer, std::set<std::uint32_t> not_theirs)
        : observer_(observer),
          not_theirs_(std::move(not_theirs)),
          log_(std::filesystem::temp_directory_path() / ("bench-x11-program-" + std::to_string(::getpid()) +
                                                         "-" + std::to_string(++started_) + ".log"))
    {
        std::filesystem::remove(log_);
        child_.emplace(on.start_client(SpawnRequest{
            .argv = {on.runnable(program, "dead-pixels")},
            .environment_changes = {{"LD_PRELOAD", faketime},
                                    {"FAKETIME", "+0 x" + std::to_string(program_speedup)}},
            // Its banner, its closing line and any complaint, for a failure's report.
            .descriptors = {{0, test_support::dev_null_descriptor},
                            {1, test_support::ChildDescriptor::appended_file(log_.string())},
                            {2, test_support::ChildDescriptor::appended_file(log_.string())}},
            // A group of its own: held with SIGSTOP in a group that lost its
            // shell (the bench started in the background), it would be sent
            // SIGHUP by the kernel, as a stopped job of an orphaned group.
            .own_process_group = true,
        }));
        resumed_ = Clock::now();
    }

    pid_t pid() const override { return child_->pid(); }

    long fill_to(long n) override
    {
        resume();
        // Four times its pace at the sped-up clock, and ten minutes more.
        const auto began = Clock::now();
        const auto deadline = began + 600s + std::chrono::milliseconds{n * 4 * 200 / program_speedup};
        looked_for_ = n;
        long up = squares_up();
        while (up < n) {
            if (const ProcessEnd end = child_->wait_for_exit(Clock::time_point{});
                end.kind != ProcessEnd::Kind::still_running) {
                std::ostringstream what;
                std::ifstream log{log_};
                const std::string said{std::istreambuf_iterator<char>{log}, std::istreambuf_iterator<char>{}};
                what << "the program ended before " << n << " squares (" << up << " up): " << end
                     << "; it said:\n"
                     << said;
                throw std::runtime_error(what.str());
            }
            if (Clock::now() > deadline) {
                throw std::runtime_error(
                    "the program made only " + std::to_string(up) + " of " + std::to_string(n) +
                    " squares in " +
                    std::to_string(
                        std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - began).count()) +
                    " s");
            }
            std::this_thread::sleep_for(up + 200 < n ? 100ms : 5ms);
            up = squares_up();
        }
        hold();
        counted_ = up;
        return up;
    }
    bool pacable() const override { return false; }
    long make(long k, int pace_ms, const std::function<void()>& made_then) override
    {
        if (pace_ms >= 200) {
            return 0;  // its clock runs fast
        }
        // Counted when it was held last, at the end of fill_to or of the
        // stretch before.
        const long before = counted_;
        resume();
        const auto began = Clock::now();
        // Its pace at the sped-up clock: 200 ms / program_speedup a square.
        std::this_thread::sleep_for(std::chrono::milliseconds{k * 200 / program_speedup});
        const double ran_s = std::chrono::duration<double>(Clock::now() - began).count();
        hold();
        made_then();
        const long made = squares_up() - before;
        counted_ += made;
        // What the squares made tell of its pace against real time.
        measured_speedup_ = static_cast<double>(made) / (ran_s / 0.2);
        return made;
    }
    std::optional<std::size_t> heap_bytes() override { return std::nullopt; }
    void wake() override { resume(); }
    std::optional<int> wait_for_exit(std::chrono::seconds patience) override
    {
        return exit_status(*child_, patience);
    }
    double clock_speedup() const override { return measured_speedup_; }

private:
    void resume()
    {
        if (held_) {
            child_->send_signal(SIGCONT);
            held_ = false;
            resumed_ = Clock::now();
            // A tick due while it was held comes at once.
            ++ticks_owed_;
        }
    }
    void hold()
    {
        if (!held_) {
            child_->send_signal(SIGSTOP);
            ran_ += Clock::now() - resumed_;
            held_ = true;
        }
    }

    // The squares up now: its windows, while they are one a square; else
    // as many as the black pixels they show tell.
    long squares_up()
    {
        const Clock::duration ran = ran_ + (held_ ? Clock::duration{} : Clock::now() - resumed_);
        const double ticks_ran = std::chrono::duration<double>(ran).count() * program_speedup / 0.2;
        const auto by_time = static_cast<long>(ticks_ran) + ticks_owed_;
        const auto windows = static_cast<long>(windows_of_others(observer_.c(), not_theirs_).size());
        // Tiles are a few dozen windows, however many squares; a window a
        // square keeps up with the clock, or nearly.
        if (windows >= 600) {
            windows_per_square_sure_ = true;
        }
        if (windows_per_square_ && (windows_per_square_sure_ || by_time < 100 || windows * 2 >= by_time)) {
            return windows;
        }
        windows_per_square_ = false;
        // Far from a mark the time's guess is enough: looking costs the server.
        if (by_time + 400 < looked_for_) {
            return by_time;
        }
        return by_black();
    }

    long by_black()
    {
        const long black = black_pixels_in(observer_.c(), windows_of_others(observer_.c(), not_theirs_));
        return std::lround(test_support::squares_from_black(black, long{screen_width} * screen_height));
    }

    // The mark fill_to is making for (squares_up may guess until near it).
    long looked_for_ = 0;
    // The squares up when it was last held.
    long counted_ = 0;

    static inline int started_ = 0;

    bench_harness::observer& observer_;
    std::set<std::uint32_t> not_theirs_;
    std::filesystem::path log_;
    std::optional<ChildProcess> child_;
    bool held_ = false;
    Clock::time_point resumed_;
    Clock::duration ran_{};
    long ticks_owed_ = 1;  // its first square comes at once
    bool windows_per_square_ = true;
    bool windows_per_square_sure_ = false;
    double measured_speedup_ = 0;
};

}  // namespace

std::unique_ptr<side> start_side(const std::string& name, desktop& on, const side_paths& paths,
                                 bench_harness::observer& observer, const std::set<std::uint32_t>& not_theirs)
{
    if (name == "program" || name == "program-before") {
        if (name == "program-before" && paths.program_before.empty()) {
            throw std::invalid_argument("the side program-before needs --program-before PATH");
        }
        return std::make_unique<program_side>(on, name == "program" ? paths.program : paths.program_before,
                                              paths.faketime, observer, not_theirs);
    }
    if (const auto build = paths.programs.find(name); build != paths.programs.end()) {
        return std::make_unique<program_side>(on, build->second, paths.faketime, observer, not_theirs);
    }
    if (name == "windows") {
        return std::make_unique<design_side>(on, paths, std::vector<std::string>{"windows"});
    }
    if (name.rfind("tiles-box:", 0) == 0) {
        return std::make_unique<design_side>(on, paths,
                                             std::vector<std::string>{"tiles", name.substr(10), "box"});
    }
    if (name.rfind("tiles:", 0) == 0) {
        return std::make_unique<design_side>(on, paths, std::vector<std::string>{"tiles", name.substr(6)});
    }
    throw std::invalid_argument("no side " + name);
}

}  // namespace bench_x11
