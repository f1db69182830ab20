#pragma once
// Pieces of the Python module `hal`, one function per group of classes.

#include <pybind11/pybind11.h>

namespace corvin::hal::python {

// Pose2D, Vec2, RobotConfig, SimMotorMap, SensorMount and the table map.
void bindWorldTypes(pybind11::module_& m);
// Motor, IMU, AnalogSensor, DigitalSensor, Servo, ScreenRender.
void bindDevices(pybind11::module_& m);
// The mock board, its clock source and the attached simulation.
void bindBoard(pybind11::module_& m);
// Odometry, probe and heartbeat.
void bindPlatform(pybind11::module_& m);

// Drops a Python clock source from the board while the interpreter can still
// release it; afterwards no Python clock is ever called again.
void releaseClockAtExit();

// Call guard for everything that reaches the board: a board call made from
// inside the board's own clock source could read that clock again, without end,
// so it is refused with RuntimeError instead.
struct NotFromClock {
    NotFromClock();
};
using Guard = pybind11::call_guard<NotFromClock>;

}  // namespace corvin::hal::python
