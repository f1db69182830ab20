// Python face of the chassis velocity drive.
//
// The foundation records, IKinematics, IMU and Motor are registered by other
// extension modules; they only need to be present when a call takes or returns them.

#include <memory>
#include <stdexcept>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "corvin/drive/drive.hpp"
#include "corvin/drive/motor_adapter.hpp"
#include "corvin/drive/velocity_controller.hpp"
#include "corvin/hal/imu.hpp"
#include "corvin/hal/motor.hpp"
#include "corvin/python/uninitialised_objects.hpp"

namespace py = pybind11;

using corvin::drive::AxisVelocityControlConfig;
using corvin::drive::ChassisVelocityControlConfig;
using corvin::drive::Drive;
using corvin::drive::MotorAdapter;
using corvin::drive::VelocityController;
using corvin::foundation::ChassisVelocity;
using corvin::foundation::Feedforward;
using corvin::foundation::PidGains;
using corvin::hal::imu::IMU;
using corvin::hal::motor::Motor;
using corvin::kinematics::IKinematics;

namespace {

void bindVelocityController(py::module_& m) {
    py::class_<VelocityController>(m, "VelocityController")
        .def(py::init<PidGains, Feedforward>(), py::arg("g"), py::arg("ff"))
        .def("set_gains", &VelocityController::setGains, py::arg("g"))
        .def("set_ff", &VelocityController::setFF, py::arg("ff"))
        .def("gains", &VelocityController::gains, py::return_value_policy::reference_internal)
        .def("ff", &VelocityController::ff, py::return_value_policy::reference_internal)
        .def(
            "compute",
            [](VelocityController& self, double wRef, double aRef, double wMeas, double dt, double uMax) {
                bool saturated = false;
                const double out = self.compute(wRef, aRef, wMeas, dt, uMax, &saturated);
                return py::make_tuple(out, saturated);
            },
            py::arg("w_ref"), py::arg("a_ref"), py::arg("w_meas"), py::arg("dt"), py::arg("u_max"))
        .def("reset", &VelocityController::reset);
}

void bindMotorAdapter(py::module_& m) {
    // The adapter only points at its motor; the Python motor must outlive it.
    py::class_<MotorAdapter>(m, "MotorAdapter")
        .def(py::init([](Motor* motor) { return std::make_unique<MotorAdapter>(motor); }), py::arg("motor"),
             py::keep_alive<1, 2>())
        .def(
            "set_velocity", [](MotorAdapter& self, double wRef, double dt) { self.setVelocity(wRef, dt, nullptr); },
            py::arg("w_ref"), py::arg("dt"))
        .def("get_velocity", &MotorAdapter::getVelocity)
        .def("brake", &MotorAdapter::brake)
        .def("update_encoder_velocity", &MotorAdapter::updateEncoderVelocity, py::arg("dt"));
}

void bindConfigs(py::module_& m) {
    py::class_<AxisVelocityControlConfig>(m, "AxisVelocityControlConfig")
        .def(py::init<>())
        .def(py::init([](const PidGains& pid, const Feedforward& ff) {
                 return AxisVelocityControlConfig{pid, ff};
             }),
             py::arg("pid"), py::arg("ff"))
        .def_readwrite("pid", &AxisVelocityControlConfig::pid)
        .def_readwrite("ff", &AxisVelocityControlConfig::ff);

    py::class_<ChassisVelocityControlConfig>(m, "ChassisVelocityControlConfig")
        .def(py::init<>())
        .def_readwrite("vx", &ChassisVelocityControlConfig::vx)
        .def_readwrite("vy", &ChassisVelocityControlConfig::vy)
        .def_readwrite("wz", &ChassisVelocityControlConfig::wz);
}

void bindDrive(py::module_& m) {
    // The native drive borrows the kinematics and the IMU; the Python drive keeps
    // their Python objects alive instead.
    py::class_<Drive>(m, "Drive")
        .def(py::init([](IKinematics* kinematics, const ChassisVelocityControlConfig& velConfig, IMU& imu) {
                 if (kinematics == nullptr) {
                     throw std::invalid_argument("Kinematics pointer cannot be null");
                 }
                 return std::make_unique<Drive>(*kinematics, velConfig, imu);
             }),
             py::arg("kinematics"), py::arg("vel_config"), py::arg("imu"), py::keep_alive<1, 2>(),
             py::keep_alive<1, 4>())
        .def("set_velocity", &Drive::setVelocity, py::arg("v_body"))
        .def(
            "update", [](Drive& self, double dt) { self.update(dt); }, py::arg("dt"))
        .def("estimate_state", &Drive::estimateState)
        .def("wheel_count", &Drive::wheelCount)
        .def("soft_stop", &Drive::softStop)
        .def("hard_stop", &Drive::hardStop)
        .def("set_velocity_control_config", &Drive::setVelocityControlConfig, py::arg("config"))
        .def(
            "get_velocity_control_config", [](const Drive& self) { return self.getVelocityControlConfig(); },
            "Get the current velocity control config (copy)")
        .def("reset_velocity_controllers", &Drive::resetVelocityControllers)
        .def("get_wheel_radius", &Drive::getWheelRadius, "Get the wheel radius from kinematics in meters")
        .def("apply_power_command", &Drive::applyPowerCommand, py::arg("direction"), py::arg("power_percent"),
             "Command motors at raw open-loop power using kinematics for direction")
        .def("supports_lateral_motion", &Drive::supportsLateralMotion,
             "Query whether the drivetrain can strafe sideways (delegates to kinematics)")
        // The motors belong to the kinematics, which the drive keeps alive: a motor
        // handed out here keeps the drive alive, so it can never outlive its owner.
        // A motor that already has a Python object comes back as that object.
        .def("get_motors", &Drive::getMotors, py::return_value_policy::reference_internal,
             "Get all drive motors managed by the kinematics");
}

}  // namespace

PYBIND11_MODULE(drive, m) {
    m.doc() = "Python bindings for corvin-drive";
    bindVelocityController(m);
    bindMotorAdapter(m);
    bindConfigs(m);
    bindDrive(m);
    corvin::python::refuseUninitialisedObjects();
}
