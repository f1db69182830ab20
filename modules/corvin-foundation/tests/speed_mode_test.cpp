/*
 * Checks that the back-EMF guard passes while speed mode is off and, once it is on, throws an
 * error whose text contains the caller's name.
 */
#include "corvin/foundation/speed_mode.hpp"

#include <gtest/gtest.h>

using corvin::foundation::BemfUnavailableError;
using corvin::foundation::SpeedModeContext;

TEST(SpeedMode, OffByDefaultAndNamesTheCallerWhenOn) {
    auto& ctx = SpeedModeContext::instance();
    EXPECT_FALSE(ctx.isSpeedModeEnabled());
    EXPECT_NO_THROW(ctx.assertBemfAvailable("MotorAdapter::updateEncoderVelocity"));
    ctx.setSpeedModeEnabled(true);
    try {
        ctx.assertBemfAvailable("MotorAdapter::updateEncoderVelocity");
        ADD_FAILURE() << "expected a throw";
    } catch (const BemfUnavailableError& e) {
        EXPECT_NE(std::string(e.what()).find("MotorAdapter::updateEncoderVelocity"), std::string::npos);
    }
    // The context is shared process-wide, so later tests would otherwise start in speed mode.
    ctx.setSpeedModeEnabled(false);
}
