// A robot program whose standard error is a pipe that nobody reads: once the pipe is
// full, its main thread blocks in a write to standard error and stays there. The
// blocked-stderr tests send it SIGINT or SIGTERM and expect it to end by the signal.
//
//   blocked_stderr_child log   the main thread logs without end (it blocks holding
//                              the log sink)
//   blocked_stderr_child sim   the main thread steps a simulation whose every step
//                              is cut short at the collision iteration limit, which
//                              reports a line on standard error each time
//
// Says "ready" on standard output once the motors are driven.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "corvin/foundation/types.hpp"
#include "corvin/hal/motor.hpp"
#include "platform/mock/core/mock_platform.hpp"

namespace {

using platform::mock::core::MockPlatform;
using platform::mock::core::MotorDir;

void sayReady() {
    const char line[] = "ready\n";
    if (write(STDOUT_FILENO, line, sizeof line - 1) < 0) {
        _exit(3);
    }
}

// A robot far too fast for its table: a single step of it is longer than the
// collision step's iteration limit. The one wall only makes the collision step run;
// the table has no border, so the robot never stops.
void attachRunawaySim(MockPlatform& board) {
    corvin::sim::SimMotorMap motors;
    motors.maxWheelOmega = 1.0e5f;
    corvin::map::WorldMap map;
    map.segments.push_back({corvin::map::SegmentKind::Wall, -50.0f, -50.0f, -50.0f, -60.0f, 0.0f});
    board.configureSim(corvin::sim::RobotConfig{}, motors, map, {0.0f, 0.0f, 0.0f});
    board.setMotor(0, MotorDir::Forward, 400);
    board.setMotor(1, MotorDir::Forward, 400);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    corvin::foundation::MotorCalibration calibration;
    calibration.ticks_to_rad = 0.004363;
    corvin::hal::motor::Motor motor(2, false, calibration);
    motor.setSpeed(60);
    MockPlatform& board = MockPlatform::instance();
    if (mode == "log") {
        sayReady();
        for (;;) {
            motor.setSpeed(60);
            motor.off();  // logs a line
        }
    }
    if (mode == "sim") {
        attachRunawaySim(board);
        sayReady();
        for (;;) {
            board.tickSim(0.05f);
        }
    }
    std::fprintf(stderr, "usage: %s log|sim\n", argv[0]);
    return 2;
}
