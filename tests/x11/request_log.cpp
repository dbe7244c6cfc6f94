// SPDX-License-Identifier: MIT
// The go-between that notes a client's requests (see request_log.h).
#include "request_log.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace harness {

namespace {

// The X server's own local socket name, in the abstract namespace as the
// X libraries try it first on Linux.
sockaddr_un x_socket_address(int display_number, socklen_t& length)
{
    // Byte 0 of sun_path stays zero, which marks an abstract name. The length must end with the
    // name's last byte, as trailing zeros would count as part of it: for display 500 it is 2 + 1 +
    // 19 = 22.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string name = "/tmp/.X11-unix/X" + std::to_string(display_number);
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    return address;
}

int display_number_of(const std::string& display)
{
    // stoi stops at the first character that is no digit, so ":99.0" gives 99.
    return std::stoi(display.substr(display.find(':') + 1));
}

// Writes all of it to a socket, waiting as long as it takes (the other side
// reads); false once the other side has gone, which without MSG_NOSIGNAL
// would end the whole test with SIGPIPE.
bool write_all(int fd, const char* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t written = ::send(fd, data, size, MSG_NOSIGNAL);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return false;
        }
        // send may take only part of the data; the loop goes on with what is left.
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

}  // namespace

// The thread starts last, once listener_ and display_ are set, since relay() reads listener_
// without the lock. A client that connects before the thread runs waits in the listener's queue.
RequestLog::RequestLog(const std::string& server_display)
    : stop_(test_support::make_pipe()), released_(test_support::make_pipe())
{
    // The first free display number from well above those Xvfb picks.
    for (int number = 500; number < 1000 && !listener_; ++number) {
        test_support::UniqueFd listener{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
        if (!listener) {
            test_support::throw_errno("socket");
        }
        socklen_t length = 0;
        const sockaddr_un address = x_socket_address(number, length);
        // bind fails where another process holds the name, and the next number is tried.
        if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), length) == 0 &&
            ::listen(listener.get(), 1) == 0) {
            listener_ = std::move(listener);
            display_ = ":" + std::to_string(number);
        }
    }
    if (!listener_) {
        throw std::runtime_error("no free display number for the request log");
    }
    thread_ = std::thread{[this, server = display_number_of(server_display)] { relay(server); }};
}

// The byte wakes relay() from either of its polls and is never read there, so the pipe stays
// readable until the thread ends. The join comes before the members the thread uses are destroyed.
RequestLog::~RequestLog()
{
    const char stop = 's';
    [[maybe_unused]] const ssize_t written = ::write(stop_.write_end.get(), &stop, 1);
    thread_.join();
}

// A copy, as the relay thread goes on appending. A request held back is in it too once it has come
// in whole: note() logs what was received, not what was passed on.
std::vector<LoggedRequest> RequestLog::requests() const
{
    const std::lock_guard lock{mutex_};
    return requests_;
}

// Drops any earlier hold; the position in the stream is set later, when note() meets the opcode.
void RequestLog::hold_next(std::uint8_t opcode)
{
    const std::lock_guard lock{mutex_};
    hold_opcode_ = opcode;
    held_at_.reset();
    holding_now_ = false;
}

bool RequestLog::wait_until_holding(test_support::Clock::time_point deadline)
{
    std::unique_lock lock{mutex_};
    // Returns true at once if the hold is already reached, false if the deadline passes first.
    return holding_.wait_until(lock, deadline, [this] { return holding_now_; });
}

void RequestLog::refuse_next(std::uint8_t opcode)
{
    const std::lock_guard lock{mutex_};
    refuse_opcode_ = opcode;
}

// The hold is cleared before the wake byte is written, so that the relay finds no limit when it
// wakes. Without the byte it could sleep on in poll with the held bytes still in hand.
void RequestLog::release()
{
    {
        const std::lock_guard lock{mutex_};
        hold_opcode_.reset();
        held_at_.reset();
        holding_now_ = false;
    }
    const char wake = 'r';
    [[maybe_unused]] const ssize_t written = ::write(released_.write_end.get(), &wake, 1);
}

// Counted in bytes from the start of the client's stream, connection setup included; without a
// hold there is no limit.
std::size_t RequestLog::forward_limit() const
{
    const std::lock_guard lock{mutex_};
    return held_at_.value_or(std::numeric_limits<std::size_t>::max());
}

void RequestLog::passed_on(std::size_t sent)
{
    const std::lock_guard lock{mutex_};
    // Holding is reported only when everything ahead of the held request has been written to the
    // server.
    if (held_at_ && sent >= *held_at_ && !holding_now_) {
        holding_now_ = true;
        holding_.notify_all();
    }
}

void RequestLog::relay(int server_number)
{
    pollfd waiting[] = {{listener_.get(), POLLIN, 0}, {stop_.read_end.get(), POLLIN, 0}};
    if (::poll(waiting, 2, -1) <= 0 || (waiting[1].revents & POLLIN) != 0) {
        return;
    }
    const test_support::UniqueFd client{::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC)};
    const test_support::UniqueFd server{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    socklen_t length = 0;
    const sockaddr_un address = x_socket_address(server_number, length);
    if (!client || !server ||
        ::connect(server.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        return;
    }
    // The client's bytes read and not yet passed on (some of them held),
    // from this far into its stream.
    std::string for_server;
    // The stream position of for_server's first byte: positions from note() become indexes by
    // subtracting it.
    std::size_t sent = 0;
    // Until either side hangs up, or the log goes away.
    for (;;) {
        pollfd ends[] = {{client.get(), POLLIN, 0},
                         {server.get(), POLLIN, 0},
                         {stop_.read_end.get(), POLLIN, 0},
                         {released_.read_end.get(), POLLIN, 0}};
        if (::poll(ends, 4, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if (ends[2].revents != 0) {
            return;
        }
        char buffer[65536];
        // Takes one wake byte out of the pipe; left there, it would make each later poll return at
        // once.
        if (ends[3].revents != 0 && ::read(released_.read_end.get(), buffer, 1) != 1) {
            return;
        }
        // This direction is never held, so events still reach the client while its request waits.
        if (ends[1].revents != 0) {
            const ssize_t got = ::read(server.get(), buffer, sizeof buffer);
            if (got <= 0 || !write_all(client.get(), buffer, static_cast<std::size_t>(got))) {
                return;
            }
        }
        if (ends[0].revents != 0) {
            const ssize_t got = ::read(client.get(), buffer, sizeof buffer);
            if (got <= 0) {
                return;
            }
            for_server.append(buffer, static_cast<std::size_t>(got));
            // Must come before the forwarding below, so that a hold or refusal takes effect on the
            // bytes just read.
            note(std::string{buffer, static_cast<std::size_t>(got)});
        }
        {
            // No core request has this opcode (the core's end at 119, but
            // for NoOperation's 127), and no extension's is below 128.
            constexpr char no_such_request = 126;
            const std::lock_guard lock{mutex_};
            for (const std::size_t at : refused_at_) {
                if (at >= sent && at - sent < for_server.size()) {
                    // Only the opcode changes, so the request keeps its length and its place in
                    // the sequence, and the server answers it with an error. With sent at 1000, a
                    // request at 1040 is changed at index 40.
                    for_server[at - sent] = no_such_request;
                }
            }
            std::erase_if(refused_at_, [&](std::size_t at) { return at < sent + for_server.size(); });
        }
        const std::size_t limit = forward_limit();
        // With sent at 100, 60 bytes waiting and a hold at 120, 20 bytes go out now and 40 stay.
        // The comparison keeps the unsigned subtraction from wrapping.
        const std::size_t now = limit > sent ? std::min(limit - sent, for_server.size()) : 0;
        if (now > 0) {
            if (!write_all(server.get(), for_server.data(), now)) {
                return;
            }
            for_server.erase(0, now);
            sent += now;
        }
        // Called even when nothing was sent, as the held request may be the very next byte.
        passed_on(sent);
    }
}

// Parses the client's stream as it arrives in arbitrary pieces; an incomplete request stays in
// unparsed_ for the next call.
void RequestLog::note(const std::string& stream)
{
    unparsed_ += stream;
    const auto card16 = [this](std::size_t at) {
        const auto byte = [this](std::size_t i) {
            // Through unsigned char, so that bytes from 128 up are not sign-extended.
            return static_cast<std::uint32_t>(static_cast<unsigned char>(unparsed_[i]));
        };
        return little_endian_ ? byte(at) | byte(at + 1) << 8 : byte(at) << 8 | byte(at + 1);
    };
    const auto card32 = [this, &card16](std::size_t at) {
        return little_endian_ ? card16(at) | card16(at + 2) << 16 : card16(at) << 16 | card16(at + 2);
    };
    // Rounds up to a multiple of 4: 5 gives 8, 8 stays 8.
    const auto padded = [](std::uint32_t size) { return (size + 3) / 4 * 4; };
    std::size_t at = 0;
    if (!setup_done_) {
        // byte order, unused, major, minor, name length, data length, unused,
        // then the name and the data, each padded to 4.
        if (unparsed_.size() < 12) {
            return;
        }
        little_endian_ = unparsed_[0] == 'l';
        // A name of 18 bytes and data of 16 make 12 + 20 + 16 = 48.
        const std::size_t setup_size = 12 + padded(card16(6)) + padded(card16(8));
        if (unparsed_.size() < setup_size) {
            return;
        }
        at = setup_size;
        setup_done_ = true;
    }
    const std::lock_guard lock{mutex_};
    for (;;) {
        // A request is known by its first byte, before the rest has come.
        if (refuse_opcode_ && unparsed_.size() > at &&
            static_cast<std::uint8_t>(unparsed_[at]) == *refuse_opcode_) {
            // Cleared on the first match, so one call refuses one request, and the same request is
            // not noted again when its rest arrives.
            refuse_opcode_.reset();
            refused_at_.push_back(unparsed_offset_ + at);
        }
        if (hold_opcode_ && unparsed_.size() > at &&
            static_cast<std::uint8_t>(unparsed_[at]) == *hold_opcode_) {
            hold_opcode_.reset();
            held_at_ = unparsed_offset_ + at;
        }
        if (unparsed_.size() < at + 4) {
            break;
        }
        // Length in 4-byte units; 0 means a big request, with the length next.
        std::size_t size = std::size_t{card16(at + 2)} * 4;
        if (size == 0) {
            if (unparsed_.size() < at + 8) {
                break;
            }
            size = std::size_t{card32(at + 4)} * 4;
        }
        // A big request of length 0 also ends here, as it would never move the parser on.
        if (size < 4 || unparsed_.size() < at + size) {
            break;
        }
        // What follows the header (of 8 bytes in a big request).
        const std::size_t body = card16(at + 2) == 0 ? at + 8 : at + 4;
        LoggedRequest request{static_cast<std::uint8_t>(unparsed_[at]), XCB_WINDOW_NONE, XCB_ATOM_NONE};
        if ((request.opcode == XCB_CREATE_WINDOW || request.opcode == XCB_MAP_WINDOW) &&
            at + size >= body + 4) {
            request.window = card32(body);
        } else if (request.opcode == XCB_CHANGE_PROPERTY && at + size >= body + 8) {
            request.window = card32(body);
            request.property = card32(body + 4);
        } else if (request.opcode >= 128 && at + size >= body + 8) {
            // The layout of SHAPE requests such as Rectangles: the destination kind is the body's
            // second byte, the window its second word. Other extensions' requests are read the
            // same way, so check opcode and minor before relying on these fields.
            request.minor = static_cast<std::uint8_t>(unparsed_[at + 1]);
            request.kind = static_cast<std::uint8_t>(unparsed_[body + 1]);
            request.window = card32(body + 4);
        }
        requests_.push_back(request);
        at += size;
    }
    unparsed_.erase(0, at);
    // Keeps unparsed_offset_ the stream position of unparsed_'s first byte, on which the hold and
    // refusal positions rest.
    unparsed_offset_ += at;
}

}  // namespace harness
