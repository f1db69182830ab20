#pragma once
// Waiting in a test for something another thread or process brings about: polls the
// condition every millisecond until it holds or the limit has passed. Limits are
// generous (a loaded machine is slow, never wrong); a test that needs the condition
// asserts on the result.

#include <chrono>
#include <functional>
#include <thread>

namespace corvin::testing {

inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace corvin::testing
