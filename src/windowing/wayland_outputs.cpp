// SPDX-License-Identifier: MIT
// The Wayland backend's globals and outputs: what the compositor offers, each
// output's place and scale as it announces them, and the screen they make up.
#include <algorithm>
#include <string_view>

#include "wayland_backend.h"

namespace windowing::wayland {

box screen_of(const application& app)
{
    box screen;
    bool first = true;
    for (const auto& out : app.outputs) {
        if (out->area.empty()) {
            continue;
        }
        if (first) {
            screen = out->area;
            first = false;
            continue;
        }
        const int right = std::max(screen.x + screen.width, out->area.x + out->area.width);
        const int bottom = std::max(screen.y + screen.height, out->area.y + out->area.height);
        screen.x = std::min(screen.x, out->area.x);
        screen.y = std::min(screen.y, out->area.y);
        screen.width = right - screen.x;
        screen.height = bottom - screen.y;
    }
    return screen;
}

namespace {

// Where the output is, from xdg-output where the compositor has it (its
// logical area is what the compositor places surfaces in); otherwise from
// wl_output, its mode in logical pixels, turned as the output is.
box announced_area(const output& out)
{
    if (out.logical && !out.logical->empty()) {
        return *out.logical;
    }
    const int scale = std::max(out.scale, 1);
    const bool turned = (out.transform & 1) != 0;  // 90 or 270 degrees, flipped or not
    const int width = out.mode_width / scale;
    const int height = out.mode_height / scale;
    return {out.position_x, out.position_y, turned ? height : width, turned ? width : height};
}

// A description is complete: if the output's place or scale changed, its
// tiles are made anew. Tiles keep the scale they were made at, so a square
// stays sharp on every output whatever the others' scales.
void apply(output& out)
{
    const box area = announced_area(out);
    const int scale = std::max(out.scale, 1);
    if (area == out.area && scale == out.area_scale) {
        return;
    }
    out.area = area;
    out.area_scale = scale;
    out.closed = false;
    out.needs_layout = true;
}

void output_geometry(void* data, wl_output* /*wl*/, std::int32_t x, std::int32_t y,
                     std::int32_t /*physical_width*/, std::int32_t /*physical_height*/,
                     std::int32_t /*subpixel*/, const char* /*make*/, const char* /*model*/,
                     std::int32_t transform)
{
    auto* out = static_cast<output*>(data);
    out->position_x = x;
    out->position_y = y;
    out->transform = transform;
}

void output_mode(void* data, wl_output* /*wl*/, std::uint32_t flags, std::int32_t width, std::int32_t height,
                 std::int32_t /*refresh*/)
{
    if ((flags & WL_OUTPUT_MODE_CURRENT) != 0) {
        auto* out = static_cast<output*>(data);
        out->mode_width = width;
        out->mode_height = height;
    }
}

void output_done(void* data, wl_output* /*wl*/)
{
    apply(*static_cast<output*>(data));
}

void output_scale(void* data, wl_output* /*wl*/, std::int32_t factor)
{
    static_cast<output*>(data)->scale = factor;
}

void output_name(void* /*data*/, wl_output* /*wl*/, const char* /*name*/) {}

void output_description(void* /*data*/, wl_output* /*wl*/, const char* /*description*/) {}

constexpr wl_output_listener output_events{
    .geometry = output_geometry,
    .mode = output_mode,
    .done = output_done,
    .scale = output_scale,
    .name = output_name,
    .description = output_description,
};

void xdg_output_logical_position(void* data, zxdg_output_v1* /*xdg*/, std::int32_t x, std::int32_t y)
{
    auto& logical = static_cast<output*>(data)->logical;
    logical = logical.value_or(box{});
    logical->x = x;
    logical->y = y;
}

void xdg_output_logical_size(void* data, zxdg_output_v1* /*xdg*/, std::int32_t width, std::int32_t height)
{
    auto& logical = static_cast<output*>(data)->logical;
    logical = logical.value_or(box{});
    logical->width = width;
    logical->height = height;
}

void xdg_output_done(void* data, zxdg_output_v1* /*xdg*/)
{
    // From version 3 on, wl_output's done closes xdg-output's changes too;
    // before it, this one does.
    apply(*static_cast<output*>(data));
}

void xdg_output_name(void* /*data*/, zxdg_output_v1* /*xdg*/, const char* /*name*/) {}

void xdg_output_description(void* /*data*/, zxdg_output_v1* /*xdg*/, const char* /*description*/) {}

constexpr zxdg_output_v1_listener xdg_output_events{
    .logical_position = xdg_output_logical_position,
    .logical_size = xdg_output_logical_size,
    .done = xdg_output_done,
    .name = xdg_output_name,
    .description = xdg_output_description,
};

void watch_logical_area(application& app, output& out)
{
    if (app.xdg_output_manager && !out.xdg) {
        out.xdg.reset(zxdg_output_manager_v1_get_xdg_output(app.xdg_output_manager.get(), out.wl.get()));
        if (out.xdg) {
            zxdg_output_v1_add_listener(out.xdg.get(), &xdg_output_events, &out);
        }
    }
}

template <typename T>
owned<T> bind(wl_registry* registry, std::uint32_t name, const wl_interface& interface, std::uint32_t version)
{
    return owned<T>{static_cast<T*>(wl_registry_bind(registry, name, &interface, version))};
}

void registry_global(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
                     std::uint32_t version)
{
    auto& app = *static_cast<application*>(data);
    const std::string_view offered{interface};
    if (offered == wl_compositor_interface.name) {
        // 4 for damage in buffer pixels; 3 has the buffer scale.
        app.compositor_version = std::min(version, 4U);
        app.compositor = bind<wl_compositor>(registry, name, wl_compositor_interface, app.compositor_version);
    } else if (offered == wl_shm_interface.name) {
        app.shm = bind<wl_shm>(registry, name, wl_shm_interface, 1);
    } else if (offered == zwlr_layer_shell_v1_interface.name) {
        app.layer_shell = bind<zwlr_layer_shell_v1>(registry, name, zwlr_layer_shell_v1_interface, 1);
    } else if (offered == zxdg_output_manager_v1_interface.name) {
        app.xdg_output_manager = bind<zxdg_output_manager_v1>(
            registry, name, zxdg_output_manager_v1_interface, std::min(version, 3U));
        for (const auto& out : app.outputs) {
            watch_logical_area(app, *out);
        }
    } else if (offered == wp_viewporter_interface.name) {
        app.viewporter = bind<wp_viewporter>(registry, name, wp_viewporter_interface, 1);
    } else if (offered == wp_fractional_scale_manager_v1_interface.name) {
        app.fractional_scale_manager =
            bind<wp_fractional_scale_manager_v1>(registry, name, wp_fractional_scale_manager_v1_interface, 1);
    } else if (offered == wl_output_interface.name) {
        if (auto out = bind_global<output>(app, registry, name, wl_output_interface, version, 3)) {
            wl_output_add_listener(out->wl.get(), &output_events, out.get());
            watch_logical_area(app, *out);
            app.outputs.push_back(std::move(out));
        }
    } else if (offered == wl_seat_interface.name) {
        add_seat(app, registry, name, version);
    }
}

void registry_global_remove(void* data, wl_registry* /*registry*/, std::uint32_t name)
{
    auto& app = *static_cast<application*>(data);
    const auto gone = std::find_if(app.outputs.begin(), app.outputs.end(),
                                   [name](const auto& out) { return out->name == name; });
    if (gone != app.outputs.end()) {
        // Its squares go with it; the screen shrinks to the outputs left.
        drop_tiles(app, **gone);
        app.outputs.erase(gone);
        return;
    }
    remove_seat(app, name);
}

}  // namespace

const wl_registry_listener registry_events{
    .global = registry_global,
    .global_remove = registry_global_remove,
};

}  // namespace windowing::wayland
