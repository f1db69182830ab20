#pragma once
// The process-wide receiver of screen settings and screen states (JSON texts).
// On the mock board it keeps the current setting and discards the states.
// One thread at a time changes the setting.

#include <string>

#include "corvin/hal/export.hpp"

namespace corvin::hal::screen_render {

class CORVIN_HAL_API ScreenRender {
public:
    ScreenRender();

    // Defined in the platform library only: an inline body would give each
    // module that LTO links its own, unshared renderer.
    static ScreenRender& instance();

    void setCurrentScreenSetting(std::string setting);
    const std::string& getCurrentScreenSetting() const;
    void sendState(const std::string& state);

private:
    std::string currentSetting;
};

}  // namespace corvin::hal::screen_render
