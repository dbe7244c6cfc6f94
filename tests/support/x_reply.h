// SPDX-License-Identifier: MIT
// An XCB reply (or event) owned: XCB hands them out malloc'ed, to be freed
// by the caller. Used by the support library's and the tests' X clients
// (x_picture.cpp, tests/wine/x_screen.cpp).
#pragma once

#include <cstdlib>
#include <memory>

namespace test_support {

struct FreeReply {
    void operator()(void* reply) const { std::free(reply); }
};

template <class T>
using XReply = std::unique_ptr<T, FreeReply>;

}  // namespace test_support
