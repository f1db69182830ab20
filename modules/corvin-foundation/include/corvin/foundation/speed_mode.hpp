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
    void assertBemfAvailable(const char* what) const;
    bool isSpeedModeEnabled() const { return enabled_.load(std::memory_order_acquire); }
    void setSpeedModeEnabled(bool enabled) { enabled_.store(enabled, std::memory_order_release); }

private:
    SpeedModeContext() = default;
    std::atomic<bool> enabled_{false};
};

}  // namespace corvin::foundation
