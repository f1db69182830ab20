#pragma once
// Pieces of the Python module `hal`, one function per group of classes. Classes
// whose methods reach the board are bound with BoardClass (board_class.hpp); the
// Python clock source lives in python_clock.hpp.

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

}  // namespace corvin::hal::python
