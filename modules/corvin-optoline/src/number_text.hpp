#pragma once
// Numbers in the texts of the IR sensor and its calibration. Both forms ignore
// the process's locale, so a program that switched to a locale with a decimal
// comma still writes "1023.000000" and JSON that parses.

#include <string>

namespace corvin::sensors::ir::detail {

// Fixed notation with exactly six decimals (as printf "%f" in the C locale).
std::string sixDecimals(float value);

// The default stream form: up to six significant digits, no trailing zeros,
// scientific only for very small or large exponents (1000, 2.25, 0, 1.23457e+06).
std::string shortNumber(float value);

}  // namespace corvin::sensors::ir::detail
