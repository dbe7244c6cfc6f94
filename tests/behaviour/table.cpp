// SPDX-License-Identifier: MIT
// The table's rows in behaviour_tests: every X and Wayland desktop the
// suite starts (Wine's row is behaviour_wine_tests', wine_row.cpp, left out
// with tests/wine where Wine is).
#include <vector>

#include "desk.h"

namespace behaviour {

std::vector<Row> x_rows();
std::vector<Row> wayland_rows();

const std::vector<Row>& rows()
{
    static const std::vector<Row> all = [] {
        std::vector<Row> found = x_rows();
        for (Row& row : wayland_rows()) {
            found.push_back(std::move(row));
        }
        return found;
    }();
    return all;
}

}  // namespace behaviour
