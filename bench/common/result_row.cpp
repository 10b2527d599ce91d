/*
 * Builds one tab-separated line per figure, with the marker first and a dash for each empty field,
 * and formats the numbers and yes/no verdicts that callers put in it.
 */
#include "result_row.h"

#include <cstdio>

namespace benchrow {

namespace {

// The marker scripts/bench looks for at the start of a line.
constexpr const char* kRowMarker = "@row";

const char* orDash(const std::string& text) { return text.empty() ? "-" : text.c_str(); }

}  // namespace

void print(const std::string& figure, const std::string& value, const std::string& reference, const std::string& ratio,
           const std::string& target, const std::string& met) {
    std::printf("%s\t%s\t%s\t%s\t%s\t%s\t%s\n", kRowMarker, orDash(figure), orDash(value), orDash(reference),
                orDash(ratio), orDash(target), orDash(met));
    // Sends the row out at once, so it keeps its place among later output when stdout is a pipe.
    std::fflush(stdout);
}

std::string number(double value, int decimals, const std::string& unit) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return unit.empty() ? std::string(text) : std::string(text) + " " + unit;
}

std::string verdict(bool met) { return met ? "yes" : "no"; }

}  // namespace benchrow
