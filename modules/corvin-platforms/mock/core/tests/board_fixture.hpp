#pragma once
// Puts the process-wide board back into its initial settings, so that each test
// starts from a known board whatever ran before it in the same process. (The
// simple motor model's positions cannot be reset; tests look at their changes.)

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "corvin/hal/platform.hpp"
#include "platform/mock/core/mock_platform.hpp"

namespace board_test {

using platform::mock::core::MockPlatform;
using platform::mock::core::MotorDir;
using platform::mock::core::ServoMode;

inline void resetBoard() {
    corvin::hal::platform::Platform::resetMockBoard();
}

class BoardTest : public ::testing::Test {
protected:
    void SetUp() override { resetBoard(); }
    void TearDown() override { resetBoard(); }

    MockPlatform& board = MockPlatform::instance();
};

// A clock the test moves by hand.
struct FakeClock {
    std::shared_ptr<std::atomic<double>> now = std::make_shared<std::atomic<double>>(10.0);

    MockPlatform::ClockSource source() const {
        return [t = now] { return t->load(); };
    }
    void set(double seconds) const { now->store(seconds); }
};

// The default robot, no walls, placed at `start` on the board.
inline void attachPlainSim(MockPlatform& board, const corvin::sim::Pose2D& start = {}) {
    board.configureSim(corvin::sim::RobotConfig{}, corvin::sim::SimMotorMap{}, corvin::map::WorldMap{}, start);
}

// The plain simulation with motors 0 and 1 driving forward, and in `reference` a
// fresh simulation with the same commands, for the test to step by hand.
inline void attachDrivingSim(MockPlatform& board, corvin::sim::SimWorld& reference) {
    reference = corvin::sim::SimWorld{};
    attachPlainSim(board);
    board.setMotor(0, MotorDir::Forward, 400);
    board.setMotor(1, MotorDir::Forward, 300);
    reference.setMotorCommand(0, 100);
    reference.setMotorCommand(1, 75);
}

}  // namespace board_test
