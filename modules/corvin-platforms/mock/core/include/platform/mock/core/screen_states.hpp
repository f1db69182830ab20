#pragma once
// What the mock board's screen renderer was sent. The real screen shows each
// state as it arrives; on the mock board the last few are kept so that tests can
// check what a program told the screen. Programs see no difference. Thread-safe.

#include <cstddef>
#include <string>
#include <vector>

#define PLATFORM_MOCK_SCREEN_API __attribute__((visibility("default")))

namespace platform::mock::core {

inline constexpr std::size_t kRecordedScreenStates = 16;

// The last kRecordedScreenStates states sent, oldest first.
PLATFORM_MOCK_SCREEN_API std::vector<std::string> recentScreenStates();
// Forgets the recorded states (the current setting stays).
PLATFORM_MOCK_SCREEN_API void clearScreenStates();

}  // namespace platform::mock::core
