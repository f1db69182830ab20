// Screen renderer on the mock board: keeps the setting, has no screen for the states.
#include <utility>

#include "corvin/hal/screen_render.hpp"

namespace corvin::hal::screen_render {

namespace {
// Emits instance() here, so that libverdal exports the one `writer` that every
// other user of the renderer binds to.
[[maybe_unused]] __attribute__((used)) ScreenRender& (*const keepInstance)() = &ScreenRender::instance;
}  // namespace

ScreenRender::ScreenRender() = default;

void ScreenRender::setCurrentScreenSetting(std::string setting) {
    currentSetting = std::move(setting);
}

const std::string& ScreenRender::getCurrentScreenSetting() const {
    return currentSetting;
}

void ScreenRender::sendState(const std::string& /*state*/) {}

}  // namespace corvin::hal::screen_render
