// Screen renderer on the mock board: keeps the setting and the last few states.
#include <deque>
#include <mutex>
#include <utility>

#include "corvin/hal/screen_render.hpp"
#include "platform/mock/core/screen_states.hpp"

namespace corvin::hal::screen_render {

namespace {
// Kept outside the renderer, whose layout is shared with every module that
// binds it by name.
struct StateLog {
    std::mutex mutex;
    std::deque<std::string> states;
};

StateLog& stateLog() {
    // Leaked on purpose: a state may still be sent from exit-time code.
    static StateLog* log = new StateLog();
    return *log;
}
}  // namespace

ScreenRender::ScreenRender() = default;

ScreenRender& ScreenRender::instance() {
    static ScreenRender writer;
    return writer;
}

void ScreenRender::setCurrentScreenSetting(std::string setting) {
    currentSetting = std::move(setting);
}

const std::string& ScreenRender::getCurrentScreenSetting() const {
    return currentSetting;
}

void ScreenRender::sendState(const std::string& state) {
    StateLog& log = stateLog();
    std::lock_guard<std::mutex> lock(log.mutex);
    log.states.push_back(state);
    while (log.states.size() > platform::mock::core::kRecordedScreenStates)
        log.states.pop_front();
}

}  // namespace corvin::hal::screen_render

namespace platform::mock::core {

std::vector<std::string> recentScreenStates() {
    auto& log = corvin::hal::screen_render::stateLog();
    std::lock_guard<std::mutex> lock(log.mutex);
    return {log.states.begin(), log.states.end()};
}

void clearScreenStates() {
    auto& log = corvin::hal::screen_render::stateLog();
    std::lock_guard<std::mutex> lock(log.mutex);
    log.states.clear();
}

}  // namespace platform::mock::core
