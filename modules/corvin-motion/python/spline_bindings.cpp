// The spline group: SplineMotionConfig, SplineMotionTelemetry, SplineMotion.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "bindings.hpp"
#include "corvin/motion/spline_motion.hpp"
#include "motion_binding.hpp"

namespace py = pybind11;

namespace corvin::motion::python {

void registerSpline(py::module_& m) {
    // The list fields convert as a whole: reading gives a new list, assigning
    // replaces the field, and a value that does not convert leaves it unchanged
    // (TypeError). None clears final_heading_rad.
    py::class_<SplineMotionConfig>(m, "SplineMotionConfig")
        .def(py::init<>())
        .def_readwrite("waypoints_m", &SplineMotionConfig::waypoints_m)
        .def_readwrite("headings_rad", &SplineMotionConfig::headings_rad)
        .def_readwrite("speed_scale", &SplineMotionConfig::speed_scale)
        .def_readwrite("final_heading_rad", &SplineMotionConfig::final_heading_rad);

    // cross_track_exceeded stays a C++ field: |cross_track_m| tells the same.
    py::class_<SplineMotionTelemetry>(m, "SplineMotionTelemetry")
        .def_readonly("time_s", &SplineMotionTelemetry::time_s)
        .def_readonly("dt", &SplineMotionTelemetry::dt)
        .def_readonly("arc_length_m", &SplineMotionTelemetry::arc_length_m)
        .def_readonly("arc_target_m", &SplineMotionTelemetry::arc_target_m)
        .def_readonly("cross_track_m", &SplineMotionTelemetry::cross_track_m)
        .def_readonly("heading_rad", &SplineMotionTelemetry::heading_rad)
        .def_readonly("target_heading_rad", &SplineMotionTelemetry::target_heading_rad)
        .def_readonly("heading_error_rad", &SplineMotionTelemetry::heading_error_rad)
        .def_readonly("filtered_velocity_mps", &SplineMotionTelemetry::filtered_velocity_mps)
        .def_readonly("cmd_vx_mps", &SplineMotionTelemetry::cmd_vx_mps)
        .def_readonly("cmd_vy_mps", &SplineMotionTelemetry::cmd_vy_mps)
        .def_readonly("cmd_wz_radps", &SplineMotionTelemetry::cmd_wz_radps)
        .def_readonly("setpoint_position_m", &SplineMotionTelemetry::setpoint_position_m)
        .def_readonly("setpoint_velocity_mps", &SplineMotionTelemetry::setpoint_velocity_mps)
        .def_readonly("saturated", &SplineMotionTelemetry::saturated);

    bindMotion<SplineMotion, SplineMotionConfig>(m, "SplineMotion");
}

}  // namespace corvin::motion::python
