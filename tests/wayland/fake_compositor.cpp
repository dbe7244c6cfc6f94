// SPDX-License-Identifier: MIT
// A Wayland compositor of the tests' own, for what no real one can be made
// to do on demand: an output of no area (a mode of 0x0 or less, or a scale
// that leaves no whole logical pixel), no output at all, or layer surfaces
// that are never configured. It offers only the globals the program binds
// (wl_compositor, wl_shm, zwlr_layer_shell_v1 and wl_output), shows nothing,
// and answers no request but by making the objects asked for; every request
// it gets is written to standard output, one line each ("interface.request").
//
//   fake-compositor [--output WIDTHxHEIGHT@SCALE] [--no-configure] READY
//
// READY is a shell command run once clients can connect, with
// WAYLAND_DISPLAY set. SIGUSR1 gives the output (made then, if there is
// none) an area of 640x480 at scale 1, as a monitor switched on would.
#include <unistd.h>
#include <wayland-server.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "wlr-layer-shell-unstable-v1-server-protocol.h"

namespace {

struct output_mode {
    int width = 0;
    int height = 0;
    int scale = 1;
};

struct compositor_state {
    wl_display* display = nullptr;
    bool configure = true;
    std::uint32_t next_serial = 1;
    wl_global* output_global = nullptr;
    output_mode mode;
    std::vector<wl_resource*> outputs;  // bound by clients
};

compositor_state state;

void describe_output(wl_resource* output)
{
    wl_output_send_geometry(output, 0, 0, 0, 0, WL_OUTPUT_SUBPIXEL_UNKNOWN, "fake", "fake",
                            WL_OUTPUT_TRANSFORM_NORMAL);
    wl_output_send_mode(output, WL_OUTPUT_MODE_CURRENT | WL_OUTPUT_MODE_PREFERRED, state.mode.width,
                        state.mode.height, 60000);
    if (wl_resource_get_version(output) >= WL_OUTPUT_SCALE_SINCE_VERSION) {
        wl_output_send_scale(output, state.mode.scale);
    }
    if (wl_resource_get_version(output) >= WL_OUTPUT_DONE_SINCE_VERSION) {
        wl_output_send_done(output);
    }
}

void forget_output(wl_resource* output)
{
    std::erase(state.outputs, output);
}

// Every object a client makes is answered by this one dispatcher: the
// objects its request makes are made (of the interface the request names),
// descriptors it passes are closed, a destructor destroys, and nothing
// else happens but for a layer surface's first configure.
int dispatch(const void* /*implementation*/, void* target, std::uint32_t /*opcode*/,
             const wl_message* message, wl_argument* arguments)
{
    auto* resource = static_cast<wl_resource*>(target);
    wl_client* client = wl_resource_get_client(resource);
    const std::string_view interface {
        wl_resource_get_class(resource)
    };
    std::printf("%s.%s\n", interface.data(), message->name);
    std::fflush(stdout);
    int argument = 0;
    for (const char* c = message->signature; *c != '\0'; ++c) {
        if (*c == '?' || (*c >= '0' && *c <= '9')) {
            continue;
        }
        if (*c == 'n') {
            wl_resource* made = wl_resource_create(client, message->types[argument],
                                                   wl_resource_get_version(resource), arguments[argument].n);
            if (made == nullptr) {
                wl_client_post_no_memory(client);
                return 0;
            }
            wl_resource_set_dispatcher(made, dispatch, nullptr, nullptr, nullptr);
            if (state.configure &&
                std::string_view{message->types[argument]->name} == "zwlr_layer_surface_v1") {
                // Sent before the client's first commit, which it answers
                // all the same: the client reads it only after that.
                zwlr_layer_surface_v1_send_configure(made, state.next_serial++, 0, 0);
            }
        } else if (*c == 'h') {
            close(arguments[argument].h);
        }
        ++argument;
    }
    const std::string_view request{message->name};
    if (request == "destroy" || request == "release") {
        wl_resource_destroy(resource);
    }
    return 0;
}

void bind_generic(wl_client* client, void* data, std::uint32_t version, std::uint32_t id)
{
    const auto* interface = static_cast<const wl_interface*>(data);
    wl_resource* resource = wl_resource_create(client, interface, static_cast<int>(version), id);
    if (resource == nullptr) {
        wl_client_post_no_memory(client);
        return;
    }
    wl_resource_set_dispatcher(resource, dispatch, nullptr, nullptr, nullptr);
    if (interface == &wl_shm_interface) {
        wl_shm_send_format(resource, WL_SHM_FORMAT_ARGB8888);
        wl_shm_send_format(resource, WL_SHM_FORMAT_XRGB8888);
    }
}

void bind_output(wl_client* client, void* /*data*/, std::uint32_t version, std::uint32_t id)
{
    wl_resource* resource = wl_resource_create(client, &wl_output_interface, static_cast<int>(version), id);
    if (resource == nullptr) {
        wl_client_post_no_memory(client);
        return;
    }
    wl_resource_set_dispatcher(resource, dispatch, nullptr, nullptr, forget_output);
    state.outputs.push_back(resource);
    describe_output(resource);
}

void make_output()
{
    state.output_global = wl_global_create(state.display, &wl_output_interface, 3, nullptr, bind_output);
}

int switch_output_on(int /*signal*/, void* /*data*/)
{
    state.mode = {640, 480, 1};
    if (state.output_global == nullptr) {
        make_output();
    }
    for (wl_resource* output : state.outputs) {
        describe_output(output);
    }
    std::printf("output 640x480@1\n");
    std::fflush(stdout);
    return 0;
}

bool parse_mode(const char* text, output_mode& mode)
{
    return std::sscanf(text, "%dx%d@%d", &mode.width, &mode.height, &mode.scale) == 3;
}

}  // namespace

int main(int argc, char** argv)
{
    bool with_output = false;
    const char* ready = nullptr;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument{argv[i]};
        if (argument == "--output" && i + 1 < argc && parse_mode(argv[i + 1], state.mode)) {
            with_output = true;
            ++i;
        } else if (argument == "--no-configure") {
            state.configure = false;
        } else if (ready == nullptr && !argument.starts_with("--")) {
            ready = argv[i];
        } else {
            std::fprintf(stderr, "fake-compositor: unknown argument %s\n", argv[i]);
            return 2;
        }
    }
    if (ready == nullptr) {
        std::fprintf(stderr, "usage: fake-compositor [--output WxH@SCALE] [--no-configure] READY\n");
        return 2;
    }
    state.display = wl_display_create();
    const char* socket = state.display != nullptr ? wl_display_add_socket_auto(state.display) : nullptr;
    if (socket == nullptr) {
        std::fprintf(stderr, "fake-compositor: cannot make a Wayland socket\n");
        return 1;
    }
    wl_global_create(state.display, &wl_compositor_interface, 4,
                     const_cast<wl_interface*>(&wl_compositor_interface), bind_generic);
    wl_global_create(state.display, &wl_shm_interface, 1, const_cast<wl_interface*>(&wl_shm_interface),
                     bind_generic);
    wl_global_create(state.display, &zwlr_layer_shell_v1_interface, 1,
                     const_cast<wl_interface*>(&zwlr_layer_shell_v1_interface), bind_generic);
    if (with_output) {
        make_output();
    }
    wl_event_loop* loop = wl_display_get_event_loop(state.display);
    wl_event_loop_add_signal(loop, SIGUSR1, switch_output_on, nullptr);

    setenv("WAYLAND_DISPLAY", socket, 1);
    const pid_t child = fork();
    if (child == 0) {
        execl("/bin/sh", "sh", "-c", ready, static_cast<char*>(nullptr));
        _exit(127);
    }
    if (child < 0) {
        std::fprintf(stderr, "fake-compositor: cannot run the ready command\n");
        return 1;
    }
    wl_display_run(state.display);
    wl_display_destroy(state.display);
    return 0;
}
