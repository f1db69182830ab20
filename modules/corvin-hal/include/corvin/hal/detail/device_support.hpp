#pragma once
// Helpers shared by the device implementations (the HAL's port registry side and a
// platform's devices); hidden, so private to each shared object that compiles them.

#include <string_view>

#include "corvin/hal/detail/port_registry.hpp"
#include "corvin/hal/export.hpp"

namespace corvin::hal::detail {

// Throws std::out_of_range "Port number out of range" unless 0 <= port <= last.
CORVIN_HAL_LOCAL void checkPortRange(int port, int last);

// Claims the port; a port already claimed logs "<kind> port <n> is already in
// use!" at level 3 for `source` once the registry's lock is released.
CORVIN_HAL_LOCAL void claimPortOrWarn(PortRegistry& registry, int port, const char* source, std::string_view kind);

}  // namespace corvin::hal::detail
