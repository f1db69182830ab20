#pragma once
// What every motion binding shares, so that each group binder adds only what is
// its motion's own.
//
// bindMotion<M, Config> registers M as a subclass of Motion held by
// std::shared_ptr, with the constructor (drive, odometry, pid_config, config):
// None is refused for every argument, the config is copied and the new object keeps
// the drive, the odometry and the pid_config alive. It binds start, update and
// is_finished (these two past pybind11's dispatcher, corvin/python/fast_method.hpp),
// and, where the motion has them, get_telemetry (a new list of
// copies) and set_suppress_hard_stop. Exceptions pass through pybind11's standard
// translation (std::invalid_argument becomes ValueError).

#include <memory>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "corvin/drive/drive.hpp"
#include "corvin/motion/motion.hpp"
#include "corvin/odometry/odometry.hpp"
#include "corvin/python/fast_method.hpp"

namespace corvin::motion::python {

namespace py = pybind11;

inline constexpr const char* kHasDistanceTargetDoc =
    "True when distance_m is a real positional goal. Set False when the motion is terminated by an external "
    "until-condition (required for SpeedMode, where BEMF-based distance is unavailable).";

template <class M, class Config>
py::class_<M, Motion, std::shared_ptr<M>> bindMotion(py::module_& m, const char* name) {
    py::class_<M, Motion, std::shared_ptr<M>> cls(m, name);
    cls.def(py::init([](drive::Drive& drive, odometry::IOdometry& odometry, const UnifiedMotionPidConfig& pid_config,
                        const Config& config) {
                return std::make_shared<M>(MotionContext{&drive, &odometry, &pid_config}, config);
            }),
            py::arg("drive").none(false), py::arg("odometry").none(false), py::arg("pid_config").none(false),
            py::arg("config").none(false), py::keep_alive<1, 2>(), py::keep_alive<1, 3>(), py::keep_alive<1, 4>());
    cls.def("start", &M::start);
    // Called every control cycle: bound past pybind11's dispatcher.
    corvin::python::defFastFloatMethod<&M::update, M>(
        cls, "update", "dt",
        "update(self, dt: float) -> None\n\nOne control cycle of dt seconds; starts the motion first when needed.");
    corvin::python::defFastBoolQuery<&M::isFinished, M>(cls, "is_finished", "is_finished(self) -> bool");
    if constexpr (requires(const M& motion) { motion.getTelemetry(); }) {
        cls.def("get_telemetry", [](const M& motion) { return motion.getTelemetry(); });
    }
    if constexpr (requires(M & motion) { motion.setSuppressHardStopOnComplete(true); }) {
        cls.def("set_suppress_hard_stop", &M::setSuppressHardStopOnComplete, py::arg("suppress"),
                "When true, complete() will not call hardStop().");
    }
    return cls;
}

// The 22 read-only fields that the straight and the diagonal move record alike.
template <class T>
void bindTravelTelemetry(py::module_& m, const char* name) {
    py::class_<T>(m, name)
        .def_readonly("time_s", &T::time_s)
        .def_readonly("dt", &T::dt)
        .def_readonly("target_m", &T::target_m)
        .def_readonly("position_m", &T::position_m)
        .def_readonly("predicted_m", &T::predicted_m)
        .def_readonly("cross_track_m", &T::cross_track_m)
        .def_readonly("distance_error_m", &T::distance_error_m)
        .def_readonly("actual_error_m", &T::actual_error_m)
        .def_readonly("yaw_error_rad", &T::yaw_error_rad)
        .def_readonly("filtered_velocity_mps", &T::filtered_velocity_mps)
        .def_readonly("cmd_vx_mps", &T::cmd_vx_mps)
        .def_readonly("cmd_vy_mps", &T::cmd_vy_mps)
        .def_readonly("cmd_wz_radps", &T::cmd_wz_radps)
        .def_readonly("pid_primary_raw", &T::pid_primary_raw)
        .def_readonly("pid_cross_raw", &T::pid_cross_raw)
        .def_readonly("pid_heading_raw", &T::pid_heading_raw)
        .def_readonly("setpoint_position_m", &T::setpoint_position_m)
        .def_readonly("setpoint_velocity_mps", &T::setpoint_velocity_mps)
        .def_readonly("heading_rad", &T::heading_rad)
        .def_readonly("speed_scale", &T::speed_scale)
        .def_readonly("heading_scale", &T::heading_scale)
        .def_readonly("saturated", &T::saturated);
}

}  // namespace corvin::motion::python
