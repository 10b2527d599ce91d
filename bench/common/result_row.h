// One line of the summary table that scripts/bench gathers from every benchmark's output.
#pragma once

#include <string>

namespace benchrow {

// A figure, what it is measured against, their ratio, the target and whether it is met.
// Empty texts print as "-"; met is "yes", "no" or "-" when the figure has no target.
void print(const std::string& figure, const std::string& value, const std::string& reference = "",
           const std::string& ratio = "", const std::string& target = "", const std::string& met = "");

// A number with the given decimals and an optional unit after a space.
std::string number(double value, int decimals, const std::string& unit = "");
std::string verdict(bool met);

}  // namespace benchrow
