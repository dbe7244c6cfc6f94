// SPDX-License-Identifier: MIT
// bench_measure's plans and square makers (see measure_plan.h).
#include "measure_plan.h"

namespace bench_measure {

using namespace std::chrono_literals;

// Starts from the defaults and lowers the counts and repeats, so a field not set here keeps its
// default: the two program paths, the list of makers and the extra builds.
plan quick_plan()
{
    plan p;
    p.quick = true;
    p.startup_runs = 1;
    p.counts = {0, 200};
    p.window = 50;
    p.runs = 1;
    p.variant_runs = 1;
    p.idle_runs = 1;
    p.idle = 3s;
    p.motions = 200;
    p.hour = 300;
    p.hour_runs = 1;
    return p;
}

// The name is also the key the samples are looked up by, so the report builds its rows through
// here too: "close" gives "floor", "destroy-top-down" gives "floor/destroy-top-down".
std::string floor_named(const std::string& strategy)
{
    return strategy == "close" ? std::string{"floor"} : "floor/" + strategy;
}

std::vector<square_maker> square_makers(const std::string& program_driver)
{
    std::vector<square_maker> makers;
    // The driver's path is captured by value because the returned makers outlive this call and its
    // parameter.
    makers.push_back({"program", false, [program_driver](const std::string& marks, long k) {
                          return std::vector<std::string>{program_driver, marks, std::to_string(k)};
                      }});
    for (const auto& strategy : stop_strategies) {
        makers.push_back(
            {floor_named(strategy), strategy != "close", [strategy](const std::string& marks, long k) {
                 return std::vector<std::string>{FLOOR_PATH, "squares", marks, std::to_string(k), strategy};
             }});
    }
    // A variant although it stops by "close": the extra last argument sets it apart from the plain
    // floor, so it needs a name of its own.
    makers.push_back({"floor/checked-each", true, [](const std::string& marks, long k) {
                          return std::vector<std::string>{FLOOR_PATH,        "squares", marks,
                                                          std::to_string(k), "close",   "checked-each"};
                      }});
    return makers;
}

}  // namespace bench_measure
