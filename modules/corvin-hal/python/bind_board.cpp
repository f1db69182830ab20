// The mock board: channels, inputs, IMU values, simulation and auto-tick clock.

#include <fmt/format.h>

#include <memory>
#include <stdexcept>
#include <string>

#include <pybind11/stl.h>

#include "board_class.hpp"
#include "hal_bindings.hpp"
#include "platform/mock/core/mock_platform.hpp"
#include "python_clock.hpp"

namespace py = pybind11;

using corvin::sim::Pose2D;
using corvin::sim::SimWorld;
using platform::mock::core::MockPlatform;
using platform::mock::core::MotorDir;
using platform::mock::core::MotorState;
using platform::mock::core::ServoMode;
using platform::mock::core::ServoState;

namespace corvin::hal::python {

namespace {

// Hands out the shared board by reference, so SimHandle looks at the same state that the Python
// MockPlatform object changes. Returning by value here would make each lookup work on a copy.
MockPlatform& board() {
    return MockPlatform::instance();
}

// The attached simulation, looked up afresh on every call so that a handle kept
// across detachSim or configureSim never reaches a destroyed simulation.
struct SimHandle {
    // Turns the board's pointer into a reference, so the lambdas in bindSimHandle need no null
    // check of their own. The reference is meant for the call that asked for it; storing it in the
    // handle would undo the fresh lookup.
    SimWorld& world() const {
        SimWorld* w = board().sim();
        // pybind11 translates std::runtime_error into Python's RuntimeError, which is the
        // exception the SimWorld docstring promises. Changing the C++ type here would change what
        // scripts have to catch.
        if (w == nullptr)
            throw std::runtime_error("no simulation attached");
        return *w;
    }
};

// Bounds check placed in front of the per-wheel arrays and targetOmega: 3 passes through
// unchanged, 4 raises IndexError. The parameter is unsigned, so a negative Python int already
// fails pybind11's argument conversion with a TypeError and never gets this far.
std::size_t wheelIndex(std::size_t wheel) {
    if (wheel >= 4)
        throw py::index_error("wheel index out of range");
    return wheel;
}

// Gives the sensor kind a name for the tuples built by the sensors method. The results are string
// literals, so the returned pointer stays valid. A kind without a case of its own, such as 2,
// yields "unknown" instead of an error, so a new kind needs a case here before scripts can tell it
// apart.
const char* sensorKindName(std::uint8_t kind) {
    switch (kind) {
        case 0:
            return "line";
        case 1:
            return "distance";
        default:
            return "unknown";
    }
}

// Runs ahead of bindBoardClass because pybind11 writes method signatures at registration time:
// types it already knows appear there under their Python names, unknown ones as raw C++ names.
void bindChannelTypes(py::module_& m) {
    py::enum_<MotorDir>(m, "MotorDir")
        .value("Off", MotorDir::Off)
        .value("Reverse", MotorDir::Reverse)
        .value("Forward", MotorDir::Forward);
    py::enum_<ServoMode>(m, "ServoMode")
        .value("FullyDisabled", ServoMode::FullyDisabled)
        .value("Disabled", ServoMode::Disabled)
        .value("Enabled", ServoMode::Enabled);

    // The fields are read-only because the object is a snapshot: writing to it could not reach the
    // channel. Scripts change a motor through set_motor or set_motor_velocity and then ask for a
    // new state.
    py::class_<MotorState>(m, "MotorState", "A motor channel as the board holds it (a copy).")
        .def_readonly("dir", &MotorState::dir)
        .def_readonly("value", &MotorState::value)
        .def_readonly("position", &MotorState::position)
        .def_readonly("bemf", &MotorState::bemf)
        .def("__repr__", [](const MotorState& s) {
            // The cast prints the direction as its underlying number, so the repr shows an integer
            // where the dir attribute shows a MotorDir member.
            return fmt::format("MotorState(dir={}, value={}, position={}, bemf={})", static_cast<int>(s.dir), s.value,
                               s.position, s.bemf);
        });
    py::class_<ServoState>(m, "ServoState", "A servo channel as the board holds it (a copy).")
        .def_readonly("mode", &ServoState::mode)
        .def_readonly("position", &ServoState::position);
}

// Exposes the stateless SimHandle under the Python name SimWorld. No constructor is registered, so
// scripts get the object from MockPlatform.sim(). Each lambda goes through world(), which is where
// a missing simulation is reported. The lambdas for pose, trail, config, motor_map and map return
// by value: altering the result in Python leaves the simulation as it was, and moving the robot
// takes set_pose.
void bindSimHandle(py::module_& m) {
    BoardClass<SimHandle>(m, "SimWorld",
                          "The board's attached simulation (cm, rad). Every call raises RuntimeError "
                          "when no simulation is attached.")
        .def(
            "attach_line_sensor",
            [](const SimHandle& h, std::uint8_t port, float xCm, float yCm, std::string name) {
                // The name was already converted into this lambda's own string, so it can be moved
                // on without a second copy. A port outside 0..255 does not fit std::uint8_t and is
                // refused by pybind11 with a TypeError before the lambda runs.
                h.world().attachLineSensor(port, xCm, yCm, std::move(name));
            },
            py::arg("port"), py::arg("x_cm"), py::arg("y_cm"), py::arg("name") = "",
            "Line sensor on analog port `port`, x_cm forward and y_cm left of the robot's centre: "
            "reads 0 over black tape, 1023 elsewhere.")
        .def(
            "attach_distance_sensor",
            [](const SimHandle& h, std::uint8_t port, float xCm, float yCm, float headingRad, float maxRangeCm,
               std::string name) {
                h.world().attachDistanceSensor(port, xCm, yCm, headingRad, maxRangeCm, std::move(name));
            },
            py::arg("port"), py::arg("x_cm"), py::arg("y_cm"), py::arg("heading_rad") = 0.0f,
            py::arg("max_range_cm") = 100.0f, py::arg("name") = "")
        .def(
            "detach_sensor", [](const SimHandle& h, std::uint8_t port) { h.world().detachSensor(port); },
            py::arg("port"))
        .def(
            "read_analog", [](const SimHandle& h, std::uint8_t port) { return h.world().readAnalog(port); },
            py::arg("port"), "The simulated sensor's reading on `port`, or None.")
        .def(
            "sensors",
            [](const SimHandle& h) {
                // Builds a new dict on each call, so it is a snapshot: sensors attached or
                // detached later do not show up in it, and editing it does not touch the
                // simulation.
                py::dict out;
                for (const auto& [port, entry] : h.world().sensors) {
                    // The mount is an lvalue, which make_tuple copies under its default policy, so
                    // the Python SensorMount stays usable after the sensor or the whole simulation
                    // is gone. A line sensor on port 2 gives the item 2: ("line", mount).
                    out[py::int_(port)] = py::make_tuple(sensorKindName(entry.kind), entry.mount);
                }
                return out;
            },
            "{port: (\"line\" | \"distance\", SensorMount)}")
        .def(
            "sensor_world_position",
            [](const SimHandle& h, std::uint8_t port) {
                // The world is fetched once and kept for the whole lambda, so that find, the
                // comparison with end and the position query all refer to the same simulation. An
                // iterator from one map must not be compared with the end of another.
                const SimWorld& w = h.world();
                const auto it = w.sensors.find(port);
                // A port without a sensor becomes a KeyError naming the port, as with a dict
                // lookup. The check has to come before the iterator is dereferenced below.
                if (it == w.sensors.end())
                    throw py::key_error(fmt::format("no simulated sensor on port {}", port));
                // The map entry holds the mount relative to the robot; the world combines it with
                // its own state to give the place on the table, so the result changes as the robot
                // moves.
                return w.sensorWorldPosition(it->second.mount);
            },
            py::arg("port"))
        .def_property_readonly("pose", [](const SimHandle& h) { return h.world().pose; })
        .def(
            "set_pose", [](const SimHandle& h, const Pose2D& p) { h.world().setPose(p); }, py::arg("pose"),
            "Place the robot (the board's odometry origin stays where it was).")
        .def_property_readonly("yaw_rate", [](const SimHandle& h) { return h.world().yawRate; })
        .def(
            "trail", [](const SimHandle& h) { return h.world().trail; },
            "The pose after every tick since the robot was placed.")
        .def("active_wheel_count", [](const SimHandle& h) { return h.world().activeWheelCount(); })
        .def(
            "wheel_omega", [](const SimHandle& h, std::size_t i) { return h.world().wheelOmega[wheelIndex(i)]; },
            py::arg("wheel"), "Wheel speed, rad/s.")
        .def(
            "wheel_angle", [](const SimHandle& h, std::size_t i) { return h.world().wheelAngle[wheelIndex(i)]; },
            py::arg("wheel"), "Accumulated wheel angle, rad.")
        .def(
            "target_omega", [](const SimHandle& h, std::size_t i) { return h.world().targetOmega(wheelIndex(i)); },
            py::arg("wheel"))
        .def(
            "motor_position_ticks",
            [](const SimHandle& h, std::uint8_t port) { return h.world().motorPositionTicks(port); }, py::arg("port"))
        .def(
            "motor_bemf", [](const SimHandle& h, std::uint8_t port) { return h.world().motorBemf(port); },
            py::arg("port"))
        .def(
            "config", [](const SimHandle& h) { return h.world().config; }, "A copy.")
        .def(
            "motor_map", [](const SimHandle& h) { return h.world().motorMap; }, "A copy.")
        .def(
            "map", [](const SimHandle& h) { return h.world().map; }, "A copy.");
}

// Exposes the C++ singleton. The nodelete holder keeps Python from destroying the board when the
// last Python reference goes away, and the reference policy on instance is needed because pybind11
// otherwise copies an object returned by lvalue reference. There is no constructor, so scripts
// reach the board through instance() or the module's board() function. Most methods bind the
// member function directly; lambdas appear where a Python value has to be checked or converted
// first.
void bindBoardClass(py::module_& m) {
    BoardClass<MockPlatform, std::unique_ptr<MockPlatform, py::nodelete>>(
        m, "MockPlatform", "The simulated controller board (one per process).")
        .def_static_unguarded("instance", &MockPlatform::instance, py::return_value_policy::reference)
        .def_static_unguarded("default_clock", &MockPlatform::defaultClock)
        .def("init", &MockPlatform::init)
        .def_unguarded("get_last_update_us", &MockPlatform::getLastUpdateUs)
        .def("update", &MockPlatform::update)
        // motors
        .def("set_motor", &MockPlatform::setMotor, py::arg("channel"), py::arg("dir"), py::arg("value"))
        .def_unguarded("motor_command_to_signed_percent", &MockPlatform::motorCommandToSignedPercent, py::arg("dir"),
                       py::arg("value"))
        .def("set_motor_velocity", &MockPlatform::setMotorVelocity, py::arg("channel"), py::arg("velocity"))
        .def("get_bemf", &MockPlatform::getBemf, py::arg("channel"))
        .def("get_motor_position", &MockPlatform::getMotorPosition, py::arg("channel"))
        .def("get_motor_state", &MockPlatform::getMotorState, py::arg("channel"))
        // servos
        .def("set_servo", &MockPlatform::setServo, py::arg("channel"), py::arg("mode"), py::arg("position"))
        .def("get_servo_state", &MockPlatform::getServoState, py::arg("channel"))
        // inputs
        .def("get_digital", &MockPlatform::getDigital, py::arg("input"))
        .def("get_digital_raw", &MockPlatform::getDigitalRaw)
        .def("set_digital_value", &MockPlatform::setDigitalValue, py::arg("input"), py::arg("on"))
        .def("set_analog_value", &MockPlatform::setAnalogValue, py::arg("input"), py::arg("value"),
             "Stored analog input, limited to 1023.")
        .def("get_analog", &MockPlatform::getAnalog, py::arg("input"))
        // IMU
        .def("set_imu_values", &MockPlatform::setIMUValues, py::arg("gx"), py::arg("gy"), py::arg("gz"), py::arg("ax"),
             py::arg("ay"), py::arg("az"), py::arg("mx"), py::arg("my"), py::arg("mz"))
        .def("get_gyro_x", &MockPlatform::getGyroX)
        .def("get_gyro_y", &MockPlatform::getGyroY)
        .def("get_gyro_z", &MockPlatform::getGyroZ)
        .def("get_accel_x", &MockPlatform::getAccelX)
        .def("get_accel_y", &MockPlatform::getAccelY)
        .def("get_accel_z", &MockPlatform::getAccelZ)
        .def("get_mag_x", &MockPlatform::getMagX)
        .def("get_mag_y", &MockPlatform::getMagY)
        .def("get_mag_z", &MockPlatform::getMagZ)
        // simulation
        .def("configure_sim", &MockPlatform::configureSim, py::arg("config"), py::arg("motor_map"), py::arg("map"),
             py::arg("start"),
             "Attach a new simulation (replacing any) with the robot at `start`, which becomes the "
             "odometry origin. The map is copied.")
        .def("detach_sim", &MockPlatform::detachSim)
        .def("has_sim", &MockPlatform::hasSim)
        .def(
            "sim",
            [](MockPlatform& self) -> py::object {
                // Lets scripts test for a simulation with a comparison to None instead of catching
                // an exception. The answer holds for this moment only, which is why
                // SimHandle::world() checks again on later calls. The lambda spells out its return
                // type because the two return statements yield different types.
                if (!self.hasSim())
                    return py::none();
                // The handle carries no pointer, so the same Python object serves the new
                // simulation after configure_sim, and its calls raise RuntimeError after
                // detach_sim.
                return py::cast(SimHandle{});
            },
            "The attached simulation, or None.")
        .def("sim_pose", &MockPlatform::simPose, "Pose in the table frame (cm, cm, rad).")
        .def("sim_relative_pose", &MockPlatform::simRelativePose, "Pose relative to the origin.")
        .def("reset_sim_origin", &MockPlatform::resetSimOrigin)
        .def("sim_yaw_rate", &MockPlatform::simYawRate)
        .def_fast_float<&MockPlatform::tickSim>("tick_sim", "dt",
                                                "tick_sim(self, dt: float) -> None\n\nOne simulation step of dt "
                                                "seconds; does not restart the auto-tick interval.")
        // auto-tick
        .def("set_auto_tick_enabled", &MockPlatform::setAutoTickEnabled, py::arg("on"))
        .def("is_auto_tick_enabled", &MockPlatform::isAutoTickEnabled)
        .def("set_auto_tick_max_step", &MockPlatform::setAutoTickMaxStep, py::arg("seconds"))
        .def("get_auto_tick_max_step", &MockPlatform::getAutoTickMaxStep)
        .def("auto_tick_if_enabled", &MockPlatform::autoTickIfEnabled)
        .def(
            "set_clock_source",
            [](MockPlatform& self, py::object fn) {
                // None has to be handled before the callable test, because None is not callable
                // and would otherwise be refused with the TypeError below. The empty source passed
                // here puts the default clock back.
                if (fn.is_none()) {
                    self.setClockSource({});
                    return;
                }
                // Checking now reports a wrong argument at the call that made the mistake, not at
                // some later reading that happens to auto-tick. The test covers callability only;
                // whether the callable really returns seconds cannot be known until it is called.
                if (!PyCallable_Check(fn.ptr())) {
                    throw py::type_error("clock source must be a callable returning seconds, or None");
                }
                // Ownership of the Python callable moves into the adapter made by pythonClock, so
                // fn must not be used after this line.
                self.setClockSource(pythonClock(std::move(fn)));
            },
            py::arg("clock"),
            "Time source of auto-tick: a callable returning seconds as a float, or None for the default "
            "clock. The board calls it from the reading that auto-ticks, with none of its own locks held, "
            "so other threads may use the board meanwhile; the clock itself must not use the board.");
}

}  // namespace

// Registers the channel types first, then the simulation handle, then the board whose methods
// mention both. The value records used in these signatures, such as Pose2D, RobotConfig and
// WorldMap, come from bindWorldTypes, and calls that pass or return them work only once that has
// run too.
void bindBoard(py::module_& m) {
    bindChannelTypes(m);
    bindSimHandle(m);
    bindBoardClass(m);
    // Module-level shortcut to the same object as MockPlatform.instance(). It needs the same
    // reference policy, since the default would try to copy the board.
    m.def("board", &MockPlatform::instance, py::return_value_policy::reference, "The simulated board.");
}

}  // namespace corvin::hal::python
