// The turn group: TurnConfig, TurnMotion (no telemetry).

#include <pybind11/pybind11.h>

#include "bindings.hpp"
#include "corvin/motion/turn_motion.hpp"
#include "motion_binding.hpp"

namespace py = pybind11;

namespace corvin::motion::python {

// TurnMotion has no getTelemetry, so bindMotion leaves get_telemetry out, while
// set_suppress_hard_stop is bound.
void registerTurn(py::module_& m) {
    // Fields hold exactly what was assigned. The range of speed_scale is applied inside the
    // motion, so a value of 3.0 reads back as 3.0 but turns as 1.0.
    py::class_<TurnConfig>(m, "TurnConfig")
        .def(py::init<>())
        .def_readwrite("target_angle_rad", &TurnConfig::target_angle_rad)
        .def_readwrite("speed_scale", &TurnConfig::speed_scale)
        .def_readwrite("kS", &TurnConfig::kS)
        .def_readwrite("has_angle_target", &TurnConfig::has_angle_target,
                       "True when target_angle_rad is a real angular goal. Set False when the turn is terminated by "
                       "an external until-condition (required for SpeedMode, where BEMF-based heading integration is "
                       "unavailable).");

    // heading_offset_rad is accepted without effect: the turn counts from the present heading. A
    // non-finite initial_angular_velocity raises ValueError and leaves the turn as it was.
    bindMotion<TurnMotion, TurnConfig>(m, "TurnMotion")
        .def("start_warm", &TurnMotion::startWarm, py::arg("heading_offset_rad"), py::arg("initial_angular_velocity"),
             "Begin turn from current state without resetting odometry.")
        .def("has_reached_angle", &TurnMotion::hasReachedAngle,
             "Check if target angle is reached (ignores velocity settling).")
        .def("get_filtered_velocity", &TurnMotion::getFilteredVelocity, "Current filtered angular velocity (rad/s).");
}

}  // namespace corvin::motion::python
