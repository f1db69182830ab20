#pragma once
// Process-wide speed-mode switch. In speed mode the firmware streams no back-EMF,
// so operations that need it refuse to run.

#include <atomic>
#include <stdexcept>
#include <string>

namespace corvin::foundation {

class BemfUnavailableError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class SpeedModeContext {
public:
    static SpeedModeContext& instance();

    // Returns when back-EMF may be used; throws BemfUnavailableError naming `what` otherwise.
    // Inline: the motors and the odometry ask every control cycle.
    void assertBemfAvailable(const char* what) const {
        if (isSpeedModeEnabled()) {
            throwBemfUnavailable(what);
        }
    }
    bool isSpeedModeEnabled() const { return enabled_.load(std::memory_order_acquire); }
    void setSpeedModeEnabled(bool enabled) { enabled_.store(enabled, std::memory_order_release); }

private:
    SpeedModeContext() = default;
    [[noreturn]] static void throwBemfUnavailable(const char* what);
    std::atomic<bool> enabled_{false};
};

}  // namespace corvin::foundation
