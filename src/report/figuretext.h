#pragma once

// Figures as the pages' texts and tables write them: large numbers with
// k/M/G/T (powers of 1000) and three significant digits, memory in GiB,
// percentages with the sign after a space ("98 %").

#include <string>

// 117932629 -> "118 M", 9000 -> "9.00 k", 42 -> "42", 0.5 -> "0.50"; "-" when not finite.
std::string scaledFigure(double value);

// A figure with its unit: "118 MB/s", "9.00 k/s", "98 %", "2.1 GiB" (from
// kB), or the plain figure when UNIT is empty. UNIT is one of "%", "kB"
// (written in GiB), "/s", "B/s", "MB/s" (written as bytes per second), ""
// or any other, appended after a space.
std::string figureWithUnit(double value, const std::string& unit);
