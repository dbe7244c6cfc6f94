// SPDX-License-Identifier: MIT
// Keeping the tiles above ordinary windows, on X11 without a window manager
// to do it: the backend watches the stacking of the screen's top-level
// windows and lifts its tiles back over any ordinary window of another
// client that comes above them, once before the loop sleeps.
#include <iterator>
#include <span>

#include "xcb_backend.h"

namespace windowing::x11 {
namespace {

// Sends one request for each window, all before the first reply is read.
template <typename Request, typename Cookie, typename Reply>
std::vector<malloced<Reply>> replies_for(xcb_connection_t* connection, std::span<const xcb_window_t> windows,
                                         Request request,
                                         Reply* (*reply)(xcb_connection_t*, Cookie, xcb_generic_error_t**))
{
    std::vector<Cookie> cookies;
    cookies.reserve(windows.size());
    for (const xcb_window_t w : windows) {
        cookies.push_back(request(connection, w));
    }
    std::vector<malloced<Reply>> replies;
    replies.reserve(windows.size());
    for (const Cookie cookie : cookies) {
        xcb_generic_error_t* raw_error = nullptr;
        replies.emplace_back(reply(connection, cookie, &raw_error));
        // A window gone meanwhile has no reply, and needs nothing either.
        const malloced<xcb_generic_error_t> error{raw_error};
    }
    return replies;
}

bool is_shown(const malloced<xcb_get_window_attributes_reply_t>& attributes)
{
    return attributes && attributes->map_state != XCB_MAP_STATE_UNMAPPED;
}

// The highest shown ordinary window of another client among the windows
// from lowest up, asked about from the top down a few at a time: one that
// has just come over the squares is usually at the top.
xcb_window_t highest_ordinary_other(const application& app, std::span<const xcb_window_t> from_lowest)
{
    std::vector<xcb_window_t> others_highest_first;
    std::copy_if(from_lowest.rbegin(), from_lowest.rend(), std::back_inserter(others_highest_first),
                 [&app](xcb_window_t w) { return !is_own(app, w); });
    constexpr std::size_t batch_size = 16;
    for (std::size_t start = 0; start < others_highest_first.size(); start += batch_size) {
        const auto batch = std::span{others_highest_first}.subspan(
            start, std::min(batch_size, others_highest_first.size() - start));
        const auto attributes = replies_for(app.connection.get(), batch, xcb_get_window_attributes,
                                            xcb_get_window_attributes_reply);
        for (std::size_t i = 0; i < batch.size(); ++i) {
            if (is_shown(attributes[i]) && attributes[i]->override_redirect == 0) {
                return batch[i];
            }
        }
    }
    return XCB_NONE;
}

// Tiles hold squares alone, and squares stay on top.
bool is_tile(const application& app, xcb_window_t id)
{
    return tile_of(app, id) != nullptr;
}

}  // namespace

void note_stacking_change(application& app, const xcb_generic_event_t& generic, xcb_window_t window,
                          bool override_redirect)
{
    const bool after_last_pass = static_cast<std::int32_t>(generic.full_sequence - app.tree_sequence) >= 0;
    if (!override_redirect && !is_own(app, window) && after_last_pass) {
        app.restack_wanted = true;
    }
}

void raise_tiles_over_intruders(application& app)
{
    xcb_connection_t* connection = app.connection.get();
    const xcb_query_tree_cookie_t tree_cookie = xcb_query_tree(connection, app.screen->root);
    app.tree_sequence = tree_cookie.sequence;
    const malloced<xcb_query_tree_reply_t> tree{xcb_query_tree_reply(connection, tree_cookie, nullptr)};
    if (!tree) {
        return;  // a lost connection is the event loop's to report
    }
    // Lowest first.
    const std::span<const xcb_window_t> stacking{
        xcb_query_tree_children(tree.get()),
        static_cast<std::size_t>(xcb_query_tree_children_length(tree.get()))};

    const auto lowest_own =
        std::find_if(stacking.begin(), stacking.end(), [&app](xcb_window_t w) { return is_tile(app, w); });
    const xcb_window_t intruder = highest_ordinary_other(app, {lowest_own, stacking.end()});
    if (intruder == XCB_NONE) {
        return;
    }

    xcb_window_t sibling = intruder;
    std::uint32_t stack_mode = XCB_STACK_MODE_ABOVE;
    const auto below_intruder = std::make_reverse_iterator(std::find(lowest_own, stacking.end(), intruder));
    for (auto w = below_intruder; w != std::make_reverse_iterator(lowest_own); ++w) {
        if (!is_tile(app, *w)) {
            continue;
        }
        // Unchecked: the intruder may go away meanwhile, and then there is
        // nothing to lift the square over.
        const std::uint32_t values[] = {sibling, stack_mode};
        xcb_configure_window(connection, *w, XCB_CONFIG_WINDOW_SIBLING | XCB_CONFIG_WINDOW_STACK_MODE,
                             values);
        sibling = *w;
        stack_mode = XCB_STACK_MODE_BELOW;
    }
}

}  // namespace windowing::x11
