// HAL devices: motor, IMU, analog and digital inputs, servo, screen renderer.

#include <memory>

#include <pybind11/stl.h>

#include "board_class.hpp"
#include "corvin/foundation/types.hpp"
#include "corvin/hal/analog.hpp"
#include "corvin/hal/digital.hpp"
#include "corvin/hal/imu.hpp"
#include "corvin/hal/motor.hpp"
#include "corvin/hal/screen_render.hpp"
#include "corvin/hal/servo.hpp"
#include "hal_bindings.hpp"
#include "platform/mock/core/screen_states.hpp"

namespace py = pybind11;

using corvin::foundation::MotorCalibration;
using corvin::hal::analog::AnalogSensor;
using corvin::hal::digital::DigitalSensor;
using corvin::hal::imu::IIMU;
using corvin::hal::imu::IMU;
using corvin::hal::motor::IMotor;
using corvin::hal::motor::Motor;
using corvin::hal::screen_render::ScreenRender;
using corvin::hal::servo::Servo;

namespace corvin::hal::python {

namespace {

// Matches the simulator's encoders (1440 ticks per wheel revolution), so that
// velocity commands and encoder feedback agree without further setup.
MotorCalibration simulatorCalibration() {
    // Starts from the struct's own defaults, so fields not assigned below keep whatever
    // MotorCalibration gives them.
    MotorCalibration c;
    // Radians per encoder tick: 1440 ticks times this factor is about 6.2832, one full turn, and
    // 360 ticks is about 1.5708, a quarter turn. If the simulator's ticks per revolution change,
    // this factor has to change with them.
    c.ticks_to_rad = 0.0043633231299858238;  // 2*pi / 1440
    c.vel_lpf_alpha = 0.5;
    return c;
}

// Lets Python classes derive from AnalogSensor and override read().
class PyAnalogSensor : public AnalogSensor {
public:
    using AnalogSensor::AnalogSensor;

    // When C++ calls read() on a Python subclass, the macro takes the GIL, looks for a Python
    // method named read and converts its result to int; without an override it calls
    // AnalogSensor::read. The empty last macro argument stands for the empty parameter list.
    int read() const override { PYBIND11_OVERRIDE(int, AnalogSensor, read, ); }

    // Naming the member through PyAnalogSensor is the form C++ demands for reaching a protected
    // base member from a derived class. The resulting pointer still belongs to AnalogSensor, so it
    // works on a plain AnalogSensor as well and needs no downcast.
    static int portOf(const AnalogSensor& sensor) { return sensor.*(&PyAnalogSensor::port); }
};

// The pointer must lead to at least three floats. They become Python floats at once, so callers
// may pass arrays from their own stack.
py::tuple triple(const float* v) {
    return py::make_tuple(v[0], v[1], v[2]);
}

// Turns an IIMU method that fills an output array into a function that returns a tuple. The method
// is a template argument, not a run-time one, so each use is an ordinary function that def can
// bind with the IMU as self.
template <void (IIMU::*Query)(float*)>
py::tuple queryTriple(IIMU& imu) {
    // Zeroed first, so a query that leaves the array untouched gives (0.0, 0.0, 0.0) and not
    // indeterminate values.
    float out[3] = {0.0f, 0.0f, 0.0f};
    (imu.*Query)(out);
    return triple(out);
}

// IMotor has to be registered before Motor, because pybind11 refuses a class whose base it does
// not know yet. Both use shared_ptr as holder, which pybind11 needs to agree between base and
// derived class. IMotor gets no constructor, so scripts create a Motor and inherit the methods
// bound here.
void bindMotor(py::module_& m) {
    BoardClass<IMotor, std::shared_ptr<IMotor>>(m, "IMotor", "Motor interface.")
        .def("set_speed", &IMotor::setSpeed, py::arg("percent"), "Power -100..100 percent.")
        .def("set_velocity", &IMotor::setVelocity, py::arg("ticks_per_5ms"),
             "Velocity command in encoder ticks per 5 ms.")
        .def("move_to_position", &IMotor::moveToPosition, py::arg("velocity"), py::arg("position"))
        .def("move_relative", &IMotor::moveRelative, py::arg("velocity"), py::arg("delta"))
        .def("get_position", &IMotor::getPosition, "Encoder position, ticks.")
        .def("get_bemf", &IMotor::getBemf)
        .def_unguarded("is_done", &IMotor::isDone)
        .def("brake", &IMotor::brake)
        .def("off", &IMotor::off)
        .def("reset_position_counter", &IMotor::resetPositionCounter)
        .def_unguarded(
            "get_calibration", [](const IMotor& self) { return self.getCalibration(); }, "A copy.")
        .def_unguarded("set_calibration", &IMotor::setCalibration, py::arg("calibration"))
        .def_unguarded("get_port", &IMotor::getPort)
        .def_unguarded("is_inverted", &IMotor::isInverted)
        .def_unguarded("set_firmware_pid_gains", &IMotor::setFirmwarePidGains, py::arg("kp"), py::arg("ki"),
                       py::arg("kd"))
        .def_unguarded("get_last_firmware_pid_gains", [](const IMotor& self) {
            // The C++ method reports through reference parameters, which Python floats cannot
            // serve as, so locals collect the gains and come back as the tuple (kp, ki, kd). They
            // start at zero in case the motor leaves them unset.
            float kp = 0.0f;
            float ki = 0.0f;
            float kd = 0.0f;
            self.getLastFirmwarePidGains(kp, ki, kd);
            return py::make_tuple(kp, ki, kd);
        });

    // pybind11 converts the default calibration to a Python object while this line runs, so
    // MotorCalibration must already be registered by then or the import fails.
    // simulatorCalibration() is therefore evaluated once, not per constructed motor.
    BoardClass<Motor, IMotor, std::shared_ptr<Motor>>(m, "Motor",
                                                      "DC motor with encoder and back-EMF on board port 0..4.")
        .def(py::init<int, bool, const MotorCalibration&>(), py::arg("port"), py::arg("inverted") = false,
             py::arg("calibration") = simulatorCalibration())
        .def_unguarded("set_simulated_bemf_response", &Motor::setSimulatedBemfResponse, py::arg("steady_state"),
                       py::arg("tau"))
        .def_unguarded("clear_simulated_bemf_response", &Motor::clearSimulatedBemfResponse)
        .def_property_readonly_unguarded("port", &Motor::getPort)
        .def_property_readonly_unguarded("inverted", &Motor::isInverted)
        .def_static("disable_all", &Motor::disableAll, "Switch board motor channels 0..3 off.")
        .def_static_unguarded("enable_all", &Motor::enableAll);
}

// The interface comes before the implementation for the same reason as with the motors. IMU adds
// just a constructor; its methods and the yaw settings are inherited from IIMU.
void bindImu(py::module_& m) {
    BoardClass<IIMU, std::shared_ptr<IIMU>>(m, "IIMU", "IMU interface; triples are (x, y, z).")
        .def_readwrite_unguarded("yaw_axis", &IIMU::yawAxis, "Gyro component used as yaw rate: 1 x, 2 y, otherwise z.")
        .def_readwrite_unguarded("yaw_scale", &IIMU::yawScale)
        .def(
            "read",
            [](IIMU& self) {
                float accel[3];
                float gyro[3];
                float mag[3];
                // The order of these arguments must match the order of the tuple below, which
                // scripts unpack as accel, gyro, mag. All three are float arrays, so a swap would
                // compile and silently mix up the readings.
                self.read(accel, gyro, mag);
                return py::make_tuple(triple(accel), triple(gyro), triple(mag));
            },
            "(accel m/s^2, gyro rad/s, mag) triples.")
        .def_unguarded("calibrate", &IIMU::calibrate)
        .def_unguarded("get_heading", &IIMU::getHeading)
        .def("get_angular_velocity", &queryTriple<&IIMU::getAngularVelocity>)
        .def("get_linear_acceleration", &queryTriple<&IIMU::getLinearAcceleration>)
        .def("get_integrated_velocity", &queryTriple<&IIMU::getIntegratedVelocity>)
        .def_unguarded("reset_integrated_velocity", &IIMU::resetIntegratedVelocity)
        .def_unguarded("wait_for_ready", &IIMU::waitForReady, py::arg("timeout_ms") = 0);

    BoardClass<IMU, IIMU, std::shared_ptr<IMU>>(m, "IMU", "The board's nine-axis IMU.").def(py::init<>());
}

void bindInputs(py::module_& m) {
    // PyAnalogSensor is the trampoline pybind11 constructs for Python subclasses, while a direct
    // AnalogSensor(port) can stay a plain C++ object. This is why the port property goes through
    // portOf, which accepts either.
    BoardClass<AnalogSensor, PyAnalogSensor>(m, "AnalogSensor",
                                             "Analog input on port 0..5, readings 0..1023. Python subclasses "
                                             "may override read().")
        .def(py::init<int>(), py::arg("port"))
        .def("read", &AnalogSensor::read)
        .def_property_readonly_unguarded("port", &PyAnalogSensor::portOf);

    BoardClass<DigitalSensor>(m, "DigitalSensor", "Digital input on port 0..15.")
        .def(py::init<int>(), py::arg("port"))
        .def("read", &DigitalSensor::read);

    BoardClass<Servo>(m, "Servo", "Servo on port 0..4 (the mock board drives channels 0..3).")
        .def(py::init<int>(), py::arg("port"))
        .def("set_position", &Servo::setPosition, py::arg("position"))
        .def_unguarded("get_position", &Servo::getPosition)
        .def("enable", &Servo::enable)
        .def("disable", &Servo::disable)
        .def("set_smooth_position", &Servo::setSmoothPosition, py::arg("position"), py::arg("speed") = 0.0f,
             py::arg("step") = 0)
        .def_static("fully_disable_all", &Servo::fullyDisableAll);

    // The renderer is a C++ singleton, so nodelete keeps Python from freeing it and instance
    // returns a reference, not a copy. recent_states and clear_states are free functions of the
    // mock board attached as static methods: they read and empty the recorded history without
    // needing a renderer object, which suits tests that compare what was sent.
    py::class_<ScreenRender, std::unique_ptr<ScreenRender, py::nodelete>>(m, "ScreenRender",
                                                                          "The process-wide screen renderer.")
        .def_static("instance", &ScreenRender::instance, py::return_value_policy::reference)
        .def("set_current_screen_setting", &ScreenRender::setCurrentScreenSetting, py::arg("setting"))
        .def("send_state", &ScreenRender::sendState, py::arg("state"))
        .def_property_readonly("current_setting", &ScreenRender::getCurrentScreenSetting)
        .def_static("recent_states", &platform::mock::core::recentScreenStates,
                    "The last 16 states sent, oldest first (kept by the simulated board only).")
        .def_static("clear_states", &platform::mock::core::clearScreenStates);
}

}  // namespace

// The three groups do not depend on one another, so their order is free; inside each, an interface
// must precede its implementation. MotorCalibration has to be registered before this call, since
// bindMotor uses it as a default value.
void bindDevices(py::module_& m) {
    bindMotor(m);
    bindImu(m);
    bindInputs(m);
}

}  // namespace corvin::hal::python
