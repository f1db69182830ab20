// The mock board: channels, inputs, IMU values, simulation and auto-tick clock.

#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <pybind11/stl.h>

#include "hal_bindings.hpp"
#include "platform/mock/core/mock_platform.hpp"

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

thread_local bool insideClockSource = false;

// Set once the interpreter has begun to shut down; from then on no Python clock
// is called or released.
std::atomic<bool> interpreterClosing{false};

bool interpreterUsable() {
    if (interpreterClosing.load(std::memory_order_acquire) || !Py_IsInitialized())
        return false;
#if PY_VERSION_HEX >= 0x030D0000
    return !Py_IsFinalizing();
#else
    return !_Py_IsFinalizing();
#endif
}

// The Python callable behind a board clock, shared by the copies that
// std::function makes. The board may destroy its clock from any thread and at
// any time, also after the interpreter is gone: the reference is then leaked
// rather than released without an interpreter.
//
// Releasing the callable may run Python code (a __del__) that lets other threads
// run; the count stays up until that code has returned, so that the interpreter
// does not begin to shut down underneath it.
std::atomic<int> unreleasedPythonClocks{0};

struct PythonCallable {
    PyObject* fn;
    std::atomic<double> last{0.0};

    explicit PythonCallable(py::object callable) : fn(callable.release().ptr()) { ++unreleasedPythonClocks; }
    PythonCallable(const PythonCallable&) = delete;
    PythonCallable& operator=(const PythonCallable&) = delete;
    ~PythonCallable() {
        if (interpreterUsable()) {
            py::gil_scoped_acquire gil;
            Py_DECREF(fn);
        }
        --unreleasedPythonClocks;
    }
};

class PythonClock {
public:
    explicit PythonClock(py::object callable) : state_(std::make_shared<PythonCallable>(std::move(callable))) {}

    double operator()() const {
        // Once Python is shutting down time stands still, so nothing steps.
        if (!interpreterUsable())
            return state_->last.load();
        py::gil_scoped_acquire gil;
        struct Mark {
            Mark() { insideClockSource = true; }
            ~Mark() { insideClockSource = false; }
        } mark;
        py::object result = py::reinterpret_borrow<py::object>(state_->fn)();
        double seconds = 0.0;
        try {
            seconds = result.cast<double>();
        } catch (const py::cast_error&) {
            throw py::type_error("clock source must return a number of seconds, not " +
                                 std::string(py::str(py::type::of(result).attr("__name__"))));
        }
        state_->last.store(seconds);
        return seconds;
    }

private:
    std::shared_ptr<PythonCallable> state_;
};

MockPlatform& board() {
    return MockPlatform::instance();
}

// The attached simulation, looked up afresh on every call so that a handle kept
// across detachSim or configureSim never reaches a destroyed simulation.
struct SimHandle {
    SimWorld& world() const {
        SimWorld* w = board().sim();
        if (w == nullptr)
            throw std::runtime_error("no simulation attached");
        return *w;
    }
};

std::size_t wheelIndex(std::size_t wheel) {
    if (wheel >= 4)
        throw py::index_error("wheel index out of range");
    return wheel;
}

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

void bindChannelTypes(py::module_& m) {
    py::enum_<MotorDir>(m, "MotorDir")
        .value("Off", MotorDir::Off)
        .value("Reverse", MotorDir::Reverse)
        .value("Forward", MotorDir::Forward);
    py::enum_<ServoMode>(m, "ServoMode")
        .value("FullyDisabled", ServoMode::FullyDisabled)
        .value("Disabled", ServoMode::Disabled)
        .value("Enabled", ServoMode::Enabled);

    py::class_<MotorState>(m, "MotorState", "A motor channel as the board holds it (a copy).")
        .def_readonly("dir", &MotorState::dir)
        .def_readonly("value", &MotorState::value)
        .def_readonly("position", &MotorState::position)
        .def_readonly("bemf", &MotorState::bemf)
        .def("__repr__", [](const MotorState& s) {
            return fmt::format("MotorState(dir={}, value={}, position={}, bemf={})", static_cast<int>(s.dir), s.value,
                               s.position, s.bemf);
        });
    py::class_<ServoState>(m, "ServoState", "A servo channel as the board holds it (a copy).")
        .def_readonly("mode", &ServoState::mode)
        .def_readonly("position", &ServoState::position);
}

void bindSimHandle(py::module_& m) {
    py::class_<SimHandle>(m, "SimWorld",
                          "The board's attached simulation (cm, rad). Every call raises RuntimeError "
                          "when no simulation is attached.")
        .def(
            "attach_line_sensor",
            [](const SimHandle& h, std::uint8_t port, float xCm, float yCm, std::string name) {
                h.world().attachLineSensor(port, xCm, yCm, std::move(name));
            },
            py::arg("port"), py::arg("x_cm"), py::arg("y_cm"), py::arg("name") = "", Guard(),
            "Line sensor on analog port `port`, x_cm forward and y_cm left of the robot's centre: "
            "reads 0 over black tape, 1023 elsewhere.")
        .def(
            "attach_distance_sensor",
            [](const SimHandle& h, std::uint8_t port, float xCm, float yCm, float headingRad, float maxRangeCm,
               std::string name) {
                h.world().attachDistanceSensor(port, xCm, yCm, headingRad, maxRangeCm, std::move(name));
            },
            py::arg("port"), py::arg("x_cm"), py::arg("y_cm"), py::arg("heading_rad") = 0.0f,
            py::arg("max_range_cm") = 100.0f, py::arg("name") = "", Guard())
        .def(
            "detach_sensor", [](const SimHandle& h, std::uint8_t port) { h.world().detachSensor(port); },
            py::arg("port"), Guard())
        .def(
            "read_analog", [](const SimHandle& h, std::uint8_t port) { return h.world().readAnalog(port); },
            py::arg("port"), Guard(), "The simulated sensor's reading on `port`, or None.")
        .def(
            "sensors",
            [](const SimHandle& h) {
                py::dict out;
                for (const auto& [port, entry] : h.world().sensors) {
                    out[py::int_(port)] = py::make_tuple(sensorKindName(entry.kind), entry.mount);
                }
                return out;
            },
            Guard(), "{port: (\"line\" | \"distance\", SensorMount)}")
        .def(
            "sensor_world_position",
            [](const SimHandle& h, std::uint8_t port) {
                const SimWorld& w = h.world();
                const auto it = w.sensors.find(port);
                if (it == w.sensors.end())
                    throw py::key_error(fmt::format("no simulated sensor on port {}", port));
                return w.sensorWorldPosition(it->second.mount);
            },
            py::arg("port"), Guard())
        .def_property_readonly(
            "pose", [](const SimHandle& h) { return h.world().pose; }, Guard())
        .def(
            "set_pose", [](const SimHandle& h, const Pose2D& p) { h.world().setPose(p); }, py::arg("pose"), Guard(),
            "Place the robot (the board's odometry origin stays where it was).")
        .def_property_readonly(
            "yaw_rate", [](const SimHandle& h) { return h.world().yawRate; }, Guard())
        .def(
            "trail", [](const SimHandle& h) { return h.world().trail; }, Guard(),
            "The pose after every tick since the robot was placed.")
        .def(
            "active_wheel_count", [](const SimHandle& h) { return h.world().activeWheelCount(); }, Guard())
        .def(
            "wheel_omega", [](const SimHandle& h, std::size_t i) { return h.world().wheelOmega[wheelIndex(i)]; },
            py::arg("wheel"), Guard(), "Wheel speed, rad/s.")
        .def(
            "wheel_angle", [](const SimHandle& h, std::size_t i) { return h.world().wheelAngle[wheelIndex(i)]; },
            py::arg("wheel"), Guard(), "Accumulated wheel angle, rad.")
        .def(
            "target_omega", [](const SimHandle& h, std::size_t i) { return h.world().targetOmega(wheelIndex(i)); },
            py::arg("wheel"), Guard())
        .def(
            "motor_position_ticks",
            [](const SimHandle& h, std::uint8_t port) { return h.world().motorPositionTicks(port); }, py::arg("port"),
            Guard())
        .def(
            "motor_bemf", [](const SimHandle& h, std::uint8_t port) { return h.world().motorBemf(port); },
            py::arg("port"), Guard())
        .def(
            "config", [](const SimHandle& h) { return h.world().config; }, Guard(), "A copy.")
        .def(
            "motor_map", [](const SimHandle& h) { return h.world().motorMap; }, Guard(), "A copy.")
        .def(
            "map", [](const SimHandle& h) { return h.world().map; }, Guard(), "A copy.");
}

void bindBoardClass(py::module_& m) {
    py::class_<MockPlatform, std::unique_ptr<MockPlatform, py::nodelete>>(
        m, "MockPlatform", "The simulated controller board (one per process).")
        .def_static("instance", &MockPlatform::instance, py::return_value_policy::reference)
        .def_static("default_clock", &MockPlatform::defaultClock)
        .def("init", &MockPlatform::init, Guard())
        .def("get_last_update_us", &MockPlatform::getLastUpdateUs)
        .def("update", &MockPlatform::update, Guard())
        // motors
        .def("set_motor", &MockPlatform::setMotor, py::arg("channel"), py::arg("dir"), py::arg("value"), Guard())
        .def("motor_command_to_signed_percent", &MockPlatform::motorCommandToSignedPercent, py::arg("dir"),
             py::arg("value"))
        .def("set_motor_velocity", &MockPlatform::setMotorVelocity, py::arg("channel"), py::arg("velocity"), Guard())
        .def("get_bemf", &MockPlatform::getBemf, py::arg("channel"), Guard())
        .def("get_motor_position", &MockPlatform::getMotorPosition, py::arg("channel"), Guard())
        .def("get_motor_state", &MockPlatform::getMotorState, py::arg("channel"), Guard())
        // servos
        .def("set_servo", &MockPlatform::setServo, py::arg("channel"), py::arg("mode"), py::arg("position"), Guard())
        .def("get_servo_state", &MockPlatform::getServoState, py::arg("channel"), Guard())
        // inputs
        .def("get_digital", &MockPlatform::getDigital, py::arg("input"), Guard())
        .def("get_digital_raw", &MockPlatform::getDigitalRaw, Guard())
        .def("set_digital_value", &MockPlatform::setDigitalValue, py::arg("input"), py::arg("on"), Guard())
        .def("set_analog_value", &MockPlatform::setAnalogValue, py::arg("input"), py::arg("value"), Guard(),
             "Stored analog input, limited to 1023.")
        .def("get_analog", &MockPlatform::getAnalog, py::arg("input"), Guard())
        // IMU
        .def("set_imu_values", &MockPlatform::setIMUValues, py::arg("gx"), py::arg("gy"), py::arg("gz"), py::arg("ax"),
             py::arg("ay"), py::arg("az"), py::arg("mx"), py::arg("my"), py::arg("mz"), Guard())
        .def("get_gyro_x", &MockPlatform::getGyroX, Guard())
        .def("get_gyro_y", &MockPlatform::getGyroY, Guard())
        .def("get_gyro_z", &MockPlatform::getGyroZ, Guard())
        .def("get_accel_x", &MockPlatform::getAccelX, Guard())
        .def("get_accel_y", &MockPlatform::getAccelY, Guard())
        .def("get_accel_z", &MockPlatform::getAccelZ, Guard())
        .def("get_mag_x", &MockPlatform::getMagX, Guard())
        .def("get_mag_y", &MockPlatform::getMagY, Guard())
        .def("get_mag_z", &MockPlatform::getMagZ, Guard())
        // simulation
        .def("configure_sim", &MockPlatform::configureSim, py::arg("config"), py::arg("motor_map"), py::arg("map"),
             py::arg("start"), Guard(),
             "Attach a new simulation (replacing any) with the robot at `start`, which becomes the "
             "odometry origin. The map is copied.")
        .def("detach_sim", &MockPlatform::detachSim, Guard())
        .def("has_sim", &MockPlatform::hasSim, Guard())
        .def(
            "sim",
            [](MockPlatform& self) -> py::object {
                if (!self.hasSim())
                    return py::none();
                return py::cast(SimHandle{});
            },
            Guard(), "The attached simulation, or None.")
        .def("sim_pose", &MockPlatform::simPose, Guard(), "Pose in the table frame (cm, cm, rad).")
        .def("sim_relative_pose", &MockPlatform::simRelativePose, Guard(), "Pose relative to the origin.")
        .def("reset_sim_origin", &MockPlatform::resetSimOrigin, Guard())
        .def("sim_yaw_rate", &MockPlatform::simYawRate, Guard())
        .def("tick_sim", &MockPlatform::tickSim, py::arg("dt"), Guard())
        // auto-tick
        .def("set_auto_tick_enabled", &MockPlatform::setAutoTickEnabled, py::arg("on"), Guard())
        .def("is_auto_tick_enabled", &MockPlatform::isAutoTickEnabled, Guard())
        .def("set_auto_tick_max_step", &MockPlatform::setAutoTickMaxStep, py::arg("seconds"), Guard())
        .def("get_auto_tick_max_step", &MockPlatform::getAutoTickMaxStep, Guard())
        .def("auto_tick_if_enabled", &MockPlatform::autoTickIfEnabled, Guard())
        .def(
            "set_clock_source",
            [](MockPlatform& self, py::object fn) {
                if (fn.is_none()) {
                    self.setClockSource({});
                    return;
                }
                if (!PyCallable_Check(fn.ptr())) {
                    throw py::type_error("clock source must be a callable returning seconds, or None");
                }
                self.setClockSource(PythonClock(std::move(fn)));
            },
            py::arg("clock"), Guard(),
            "Time source of auto-tick: a callable returning seconds as a float, or None for the default "
            "clock. The board calls it from the reading that auto-ticks, with none of its own locks held, "
            "so other threads may use the board meanwhile; the clock itself must not use the board.");
}

}  // namespace

NotFromClock::NotFromClock() {
    if (insideClockSource)
        throw std::runtime_error("the board cannot be used from inside its clock source");
}

void releaseClockAtExit() {
    // Any Python clock goes now, while the interpreter can still release it. A
    // daemon thread may be inside that clock, waiting for the interpreter lock:
    // let it finish, so that its reference is released while Python still runs.
    {
        py::gil_scoped_release unlocked;
        board().setClockSource({});
        // A thread still inside that clock holds it until its call returns, and
        // then releases it; a clock that never returns must not keep the process
        // from ending.
        for (int waited_ms = 0; unreleasedPythonClocks.load() > 0 && waited_ms < 2000; ++waited_ms) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    interpreterClosing.store(true, std::memory_order_release);
}

void bindBoard(py::module_& m) {
    bindChannelTypes(m);
    bindSimHandle(m);
    bindBoardClass(m);
    m.def("board", &MockPlatform::instance, py::return_value_policy::reference, "The simulated board.");
}

}  // namespace corvin::hal::python
