/*
 * A port outside 0..last throws, whereas a port that is already claimed only logs a warning and
 * the caller carries on.
 */
#include "corvin/hal/detail/device_support.hpp"

#include <stdexcept>

#include "corvin/foundation/logging.hpp"

namespace corvin::hal::detail {

// Both ends are valid: with last 7, ports 0 and 7 pass, 8 throws.
void checkPortRange(int port, int last) {
    // Unsigned comparison: negative ports are out of range too.
    if (static_cast<unsigned>(port) > static_cast<unsigned>(last)) {
        throw std::out_of_range("Port number out of range");
    }
}

void claimPortOrWarn(PortRegistry& registry, int port, const char* source, std::string_view kind) {
    if (!registry.claim(port)) {
        CORVIN_LOG(logging::kWarning, source, "{} port {} is already in use!", kind, port);
    }
}

}  // namespace corvin::hal::detail
