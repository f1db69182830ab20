// The arc group: ArcMotionConfig, ArcMotionTelemetry, ArcMotion.

#include <pybind11/pybind11.h>

#include "bindings.hpp"
#include "corvin/motion/arc_motion.hpp"
#include "motion_binding.hpp"

namespace py = pybind11;

namespace corvin::motion::python {

// Both record types are registered ahead of ArcMotion so that the constructor signature pybind11
// writes into the docstring shows their Python names. The Motion base must already be registered
// when bindMotion runs, or the import fails.
void registerArc(py::module_& m) {
    // Created empty and filled in field by field. ArcMotion takes its own copy, so a change made
    // here after construction does not reach an existing arc.
    py::class_<ArcMotionConfig>(m, "ArcMotionConfig")
        .def(py::init<>())
        .def_readwrite("radius_m", &ArcMotionConfig::radius_m)
        .def_readwrite("arc_angle_rad", &ArcMotionConfig::arc_angle_rad)
        .def_readwrite("speed_scale", &ArcMotionConfig::speed_scale)
        .def_readwrite("lateral", &ArcMotionConfig::lateral);

    // No constructor is bound, so Python can read these records but not create them. heading_rad
    // is the signed angle turned since the start, not a compass-like heading, while the two arc
    // lengths are absolute: -1.57 rad at a radius of 0.5 m gives an arc_target_m of 0.785.
    py::class_<ArcMotionTelemetry>(m, "ArcMotionTelemetry")
        .def_readonly("time_s", &ArcMotionTelemetry::time_s)
        .def_readonly("dt", &ArcMotionTelemetry::dt)
        .def_readonly("target_angle_rad", &ArcMotionTelemetry::target_angle_rad)
        .def_readonly("heading_rad", &ArcMotionTelemetry::heading_rad)
        .def_readonly("heading_error_rad", &ArcMotionTelemetry::heading_error_rad)
        .def_readonly("arc_position_m", &ArcMotionTelemetry::arc_position_m)
        .def_readonly("arc_target_m", &ArcMotionTelemetry::arc_target_m)
        .def_readonly("filtered_velocity_radps", &ArcMotionTelemetry::filtered_velocity_radps)
        .def_readonly("cmd_vx_mps", &ArcMotionTelemetry::cmd_vx_mps)
        .def_readonly("cmd_vy_mps", &ArcMotionTelemetry::cmd_vy_mps)
        .def_readonly("cmd_wz_radps", &ArcMotionTelemetry::cmd_wz_radps)
        .def_readonly("pid_raw", &ArcMotionTelemetry::pid_raw)
        .def_readonly("setpoint_position_rad", &ArcMotionTelemetry::setpoint_position_rad)
        .def_readonly("setpoint_velocity_radps", &ArcMotionTelemetry::setpoint_velocity_radps)
        .def_readonly("saturated", &ArcMotionTelemetry::saturated);

    // heading_offset_rad is accepted but has no effect on the arc. has_reached_angle reads the
    // odometry at the time of the call, so it can turn true before is_finished does.
    bindMotion<ArcMotion, ArcMotionConfig>(m, "ArcMotion")
        .def("start_warm", &ArcMotion::startWarm, py::arg("heading_offset_rad"), py::arg("initial_angular_velocity"),
             "Begin arc from current state without resetting odometry.")
        .def("has_reached_angle", &ArcMotion::hasReachedAngle,
             "Check if target arc angle is reached (ignores velocity settling).")
        .def("get_filtered_velocity", &ArcMotion::getFilteredVelocity, "Current filtered angular velocity (rad/s).");
}

}  // namespace corvin::motion::python
