/*
 * Turns numbers into short text for people to read. scaledFigure divides by 1000 until the value
 * fits and appends the prefix with a space before it. figureWithUnit writes percentages and kB
 * itself and joins other units to scaledFigure's text, where that space shows whether a prefix is
 * present.
 */
#include "report/figuretext.h"

#include <cmath>
#include <cstdio>

namespace {

std::string threeDigits(double value) {
    char text[48];
    double magnitude = std::fabs(value);
    // Whole values get no decimals: 42 gives "42", but 42.5 gives "42.5".
    if (magnitude >= 100 || value == std::floor(value)) snprintf(text, sizeof text, "%.0f", value);
    else if (magnitude >= 10) snprintf(text, sizeof text, "%.1f", value);
    else snprintf(text, sizeof text, "%.2f", value);
    return text;
}

}  // namespace

std::string scaledFigure(double value) {
    if (!std::isfinite(value)) return "-";
    static const char* const PREFIXES[] = {"", " k", " M", " G", " T", " P", " E"};
    size_t prefix = 0;
    // Rounded first, so that 999,999 is "1.00 M" and not "1000 k".
    while (prefix + 1 < std::size(PREFIXES) && std::fabs(value) >= 999.5) value /= 1000, ++prefix;
    // A scaled value below 10 keeps two decimals even when whole, which threeDigits would drop:
    // 9000 becomes 9, then "9.00 k".
    if (prefix > 0 && std::fabs(value) < 10) {
        char text[48];
        snprintf(text, sizeof text, "%.2f", value);
        return text + std::string(PREFIXES[prefix]);
    }
    return threeDigits(value) + PREFIXES[prefix];
}

std::string figureWithUnit(double value, const std::string& unit) {
    if (!std::isfinite(value)) return "-";
    if (unit == "%") {
        char text[48];
        snprintf(text, sizeof text, std::fabs(value) >= 10 || value == std::floor(value) ? "%.0f %%" : "%.1f %%", value);
        return text;
    }
    if (unit == "kB") {
        char text[48];
        snprintf(text, sizeof text, "%.1f GiB", value / 1048576.0);
        return text;
    }
    // Going through bytes lets the prefix fit the size: 0.5 becomes 500000, then "500 kB/s".
    if (unit == "MB/s") return figureWithUnit(value * 1e6, "B/s");
    std::string figure = scaledFigure(value);
    if (unit.empty()) return figure;
    // "118 MB/s", "118 B/s", "9.00 k/s", "42 /s".
    bool prefixed = figure.size() > 2 && figure[figure.size() - 2] == ' ';
    if (unit[0] == '/') return figure + unit;
    // A prefix joins a unit of bytes ("118 MB/reading"); any other stands apart ("60.0 k ms/reading").
    return prefixed && unit[0] == 'B' ? figure + unit : figure + " " + unit;
}
