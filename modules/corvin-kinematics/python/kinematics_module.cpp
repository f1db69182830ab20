// Python face of the chassis kinematics: the IKinematics interface (which Python
// classes may implement) and the two wheeled implementations.
//
// The HAL names used here are bound at load time from the platform library that
// `hal` puts into the global symbol scope, so `hal` must be imported first; it
// also registers Motor and the foundation records that these signatures use.

#include <array>
#include <memory>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "corvin/hal/motor.hpp"
#include "corvin/kinematics/kinematics.hpp"
#include "corvin/kinematics/wheeled_kinematics.hpp"
#include "corvin/python/uninitialised_objects.hpp"

namespace py = pybind11;

using corvin::foundation::ChassisVelocity;
using corvin::hal::motor::Motor;
using corvin::kinematics::CommandResult;
using corvin::kinematics::DifferentialKinematics;
using corvin::kinematics::IKinematics;
using corvin::kinematics::MecanumKinematics;
using corvin::kinematics::WheeledKinematics;
// The kinematics keep their motors.
using SharedMotor = corvin::python::SharedArgument<Motor>;

namespace {

// Lets a Python subclass stand wherever C++ expects an IKinematics (a Drive, the
// odometry factory).
class PyKinematics : public IKinematics {
public:
    using IKinematics::IKinematics;

    // The macros in this class take the GIL, look up a Python method under the given snake_case
    // name and convert its result to the C++ type. In the PURE form a Python class without that
    // method makes the call throw, since there is no C++ implementation to fall back on.
    std::size_t wheelCount() const override {
        PYBIND11_OVERRIDE_PURE_NAME(std::size_t, IKinematics, "wheel_count", wheelCount);
    }
    // The Python method has to return a CommandResult object; no conversion from a plain list or
    // tuple is registered here.
    CommandResult applyCommand(const ChassisVelocity& command, double dt) override {
        PYBIND11_OVERRIDE_PURE_NAME(CommandResult, IKinematics, "apply_command", applyCommand, command, dt);
    }
    ChassisVelocity estimateState() override {
        PYBIND11_OVERRIDE_PURE_NAME(ChassisVelocity, IKinematics, "estimate_state", estimateState);
    }
    void hardStop() override { PYBIND11_OVERRIDE_PURE_NAME(void, IKinematics, "hard_stop", hardStop); }
    bool supportsLateralMotion() const override {
        PYBIND11_OVERRIDE_PURE_NAME(bool, IKinematics, "supports_lateral_motion", supportsLateralMotion);
    }
    // Optional in Python: without an override the base version answers, which is infinity, meaning
    // no limit.
    double getMaxWheelVelocity() const override {
        PYBIND11_OVERRIDE_NAME(double, IKinematics, "get_max_wheel_velocity", getMaxWheelVelocity);
    }
    double getWheelRadius() const override {
        PYBIND11_OVERRIDE_PURE_NAME(double, IKinematics, "get_wheel_radius", getWheelRadius);
    }
    // The returned pointers own nothing, so the Python class must itself keep the motors it lists
    // for as long as C++ may use them.
    std::vector<Motor*> getMotors() override {
        PYBIND11_OVERRIDE_PURE_NAME(std::vector<Motor*>, IKinematics, "get_motors", getMotors);
    }
    // Optional as well; the base version answers 0, the value for an unknown track width.
    double getTrackWidth() const override {
        PYBIND11_OVERRIDE_NAME(double, IKinematics, "get_track_width", getTrackWidth);
    }
    void applyPowerCommand(const ChassisVelocity& direction, int powerPercent) override {
        PYBIND11_OVERRIDE_PURE_NAME(void, IKinematics, "apply_power_command", applyPowerCommand, direction,
                                    powerPercent);
    }
};

void bindCommandResult(py::module_& m) {
    // Reading `entries` from Python converts the vector into a new list each time. Appending to
    // that list does not change the result object; a whole list has to be assigned.
    py::class_<CommandResult>(m, "CommandResult")
        .def(py::init([](CommandResult::Entries entries, bool saturated) {
                 return CommandResult{std::move(entries), saturated};
             }),
             py::arg("entries") = CommandResult::Entries{}, py::arg("saturated") = false)
        .def_readwrite("entries", &CommandResult::entries)
        .def_readwrite("saturated", &CommandResult::saturated)
        .def("__repr__", [](const CommandResult& r) {
            // Borrows the repr of a Python list for the numbers, giving for example
            // CommandResult(entries=[1.0, 2.0], saturated=False).
            return "CommandResult(entries=" + py::repr(py::cast(r.entries)).cast<std::string>() +
                   ", saturated=" + (r.saturated ? "True" : "False") + ")";
        });
}

void bindInterface(py::module_& m) {
    // IKinematics is abstract, so its Python constructor creates a PyKinematics, and a Python
    // subclass must call super().__init__() to get one. The bound methods are virtual calls, so
    // they reach the C++ implementations of derived classes too. The shared_ptr holder has to be
    // the same throughout the hierarchy, as the derived classes below repeat it.
    py::class_<IKinematics, PyKinematics, std::shared_ptr<IKinematics>>(
        m, "IKinematics", "Chassis kinematics: body velocities to wheel motors and back.")
        .def(py::init<>())
        .def("wheel_count", &IKinematics::wheelCount)
        .def("apply_command", &IKinematics::applyCommand, py::arg("command"), py::arg("dt"),
             "Command the motors with a body velocity (vx, vy m/s; wz rad/s) for one cycle of dt s.")
        .def("estimate_state", &IKinematics::estimateState, "Body velocity estimated from the wheels.")
        .def("hard_stop", &IKinematics::hardStop)
        .def("supports_lateral_motion", &IKinematics::supportsLateralMotion)
        .def("get_max_wheel_velocity", &IKinematics::getMaxWheelVelocity)
        .def("get_wheel_radius", &IKinematics::getWheelRadius)
        // The motors belong to the kinematics; a motor created in Python comes back
        // as its own object.
        .def("get_motors", &IKinematics::getMotors, py::return_value_policy::reference_internal)
        .def("get_track_width", &IKinematics::getTrackWidth)
        .def("apply_power_command", &IKinematics::applyPowerCommand, py::arg("direction"), py::arg("power_percent"));
}

void bindWheeled(py::module_& m) {
    // Has no constructor in Python, as the C++ one is protected; only the two chassis classes can
    // be created. Its get_motors hides the interface's version for Python callers. The list from
    // wheel_velocity_estimates is made at the call and does not follow later updates.
    py::class_<WheeledKinematics, IKinematics, std::shared_ptr<WheeledKinematics>>(m, "WheeledKinematics")
        .def("update_estimate", &WheeledKinematics::updateEstimate, py::arg("dt"),
             "Read the encoders and estimate the wheel speeds over the last dt seconds.")
        .def("wheel_velocity_estimates", &WheeledKinematics::wheelVelocityEstimates)
        .def("wheel_speeds", &WheeledKinematics::wheelSpeeds, py::arg("body"),
             "Wheel speeds (rad/s, wheel order) for a body velocity, before limiting.")
        .def("body_velocity", &WheeledKinematics::bodyVelocity, py::arg("wheels"))
        // Shared handles: a motor whose Python object is gone comes back as a full
        // Motor that can be passed on like any other.
        .def("get_motors", &WheeledKinematics::sharedMotors);

    // pybind11 does not see C++ default arguments, so the defaults here repeat those of the header
    // and must be changed together with them.
    py::class_<DifferentialKinematics, WheeledKinematics, std::shared_ptr<DifferentialKinematics>>(
        m, "DifferentialKinematics", "Two wheels, left and right, without sideways motion.")
        .def(py::init([](const SharedMotor& left, const SharedMotor& right, double wheelRadius, double trackWidth,
                         double maxWheelVelocity) {
                 // The shared pointers are handed on, so the motors live as long as the kinematics
                 // even when Python drops its own references.
                 return std::make_shared<DifferentialKinematics>(left.pointer, right.pointer, wheelRadius, trackWidth,
                                                                 maxWheelVelocity);
             }),
             py::arg("left"), py::arg("right"), py::arg("wheel_radius_m") = 0.03, py::arg("track_width_m") = 0.15,
             py::arg("max_wheel_velocity") = 30.0);

    py::class_<MecanumKinematics, WheeledKinematics, std::shared_ptr<MecanumKinematics>>(
        m, "MecanumKinematics", "Four wheels with sideways motion, in the simulator's wheel order.")
        .def(py::init([](const std::vector<SharedMotor>& motors, double wheelRadius, double trackWidth,
                         double wheelbase, double maxWheelVelocity) {
                 // Must come before the elements are indexed: a list of three would be read past
                 // its end, and a fifth motor would be dropped silently.
                 if (motors.size() != 4) {
                     throw py::value_error("MecanumKinematics: motors must hold exactly 4 Motor objects");
                 }
                 // List order becomes wheel order. The four trailing values are all doubles, so a
                 // swap, say of track width and wheelbase, would compile without complaint.
                 return std::make_shared<MecanumKinematics>(
                     std::array<std::shared_ptr<Motor>, 4>{motors[0].pointer, motors[1].pointer, motors[2].pointer,
                                                           motors[3].pointer},
                     wheelRadius, trackWidth, wheelbase, maxWheelVelocity);
             }),
             py::arg("motors"), py::arg("wheel_radius_m") = 0.03, py::arg("track_width_m") = 0.15,
             py::arg("wheelbase_m") = 0.15, py::arg("max_wheel_velocity") = 30.0)
        .def("get_wheelbase", &MecanumKinematics::getWheelbase);
}

}  // namespace

PYBIND11_MODULE(kinematics, m) {
    // Registers Motor and the foundation records in the shared type registry.
    py::module_::import("hal");
    m.doc() = "Chassis kinematics over HAL motors";
    // The order matters: pybind11 needs a base class registered before its derived classes, so the
    // interface precedes the wheeled types, and types bound earlier appear under their Python
    // names in later signatures.
    bindCommandResult(m);
    bindInterface(m);
    bindWheeled(m);
    corvin::python::refuseUninitialisedObjects();
}
