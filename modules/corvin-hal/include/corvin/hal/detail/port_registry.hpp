#pragma once
// The record of the ports that live devices of one class have claimed.
//
// One registry per device class and process (an inline static member of the
// class, bound uniquely across shared objects). Claiming a claimed port is not an
// error: the device classes only warn, so accidental double use shows without
// stopping a script. A release frees the port whoever else still uses it.

#include <mutex>
#include <set>

#include "corvin/hal/export.hpp"

namespace corvin::hal::detail {

struct CORVIN_HAL_API PortRegistry {
    mutable std::mutex mutex;
    std::set<int> ports;

    // True when the port was free and is now claimed; false when it was claimed already.
    bool claim(int port) {
        std::lock_guard<std::mutex> lock(mutex);
        return ports.insert(port).second;
    }
    void release(int port) {
        std::lock_guard<std::mutex> lock(mutex);
        ports.erase(port);
    }
    bool isClaimed(int port) const {
        std::lock_guard<std::mutex> lock(mutex);
        return ports.count(port) != 0;
    }
    std::set<int> claimed() const {
        std::lock_guard<std::mutex> lock(mutex);
        return ports;
    }
};

}  // namespace corvin::hal::detail
