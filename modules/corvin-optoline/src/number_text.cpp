/*
 * Formats floats for log lines and JSON, one through fmt's locale-free notation, the other through
 * a stream pinned to the classic locale.
 */
#include "number_text.hpp"

#include <fmt/format.h>

#include <locale>
#include <sstream>

namespace corvin::sensors::ir::detail {

std::string sixDecimals(float value) {
    return fmt::format("{:.6f}", static_cast<double>(value));
}

std::string shortNumber(float value) {
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out << static_cast<double>(value);
    return out.str();
}

}  // namespace corvin::sensors::ir::detail
