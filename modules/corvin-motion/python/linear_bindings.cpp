// The linear group: LinearAxis, LinearMotionConfig, LinearMotionTelemetry, LinearMotion.

#include <pybind11/pybind11.h>

#include "bindings.hpp"
#include "corvin/motion/linear_motion.hpp"
#include "motion_binding.hpp"

namespace py = pybind11;

namespace corvin::motion::python {

// The enumeration, the config and the telemetry precede the motion, so the docstring signatures
// generated by pybind11 can use their Python names.
void registerLinear(py::module_& m) {
    // Members stay inside the enumeration type.
    py::enum_<LinearAxis>(m, "LinearAxis").value("Forward", LinearAxis::Forward).value("Lateral", LinearAxis::Lateral);

    // axis takes a LinearAxis member; a plain integer is refused with a TypeError, because
    // py::enum_ adds no implicit conversion from int.
    py::class_<LinearMotionConfig>(m, "LinearMotionConfig")
        .def(py::init<>())
        .def_readwrite("axis", &LinearMotionConfig::axis)
        .def_readwrite("distance_m", &LinearMotionConfig::distance_m)
        .def_readwrite("speed_scale", &LinearMotionConfig::speed_scale)
        .def_readwrite("target_heading_rad", &LinearMotionConfig::target_heading_rad)
        .def_readwrite("has_distance_target", &LinearMotionConfig::has_distance_target, kHasDistanceTargetDoc);

    // The helper takes each field's address through the type given here, so renaming a field in
    // C++ breaks the build instead of the Python attribute.
    bindTravelTelemetry<LinearMotionTelemetry>(m, "LinearMotionTelemetry");

    // Methods are passed as plain member pointers, so adding a C++ overload of one of them makes
    // its address ambiguous and needs py::overload_cast here. They chain onto the class object
    // that bindMotion returns, after the shared methods.
    bindMotion<LinearMotion, LinearMotionConfig>(m, "LinearMotion")
        .def("start_warm", &LinearMotion::startWarm, py::arg("position_offset_m"), py::arg("initial_velocity_mps"),
             "Begin motion from current state without resetting odometry.")
        .def("has_reached_distance", &LinearMotion::hasReachedDistance,
             "Check if target distance is reached (ignores velocity settling).")
        .def("get_filtered_velocity", &LinearMotion::getFilteredVelocity,
             "Current filtered velocity along the primary axis (m/s).")
        .def("set_omega_override", &LinearMotion::setOmegaOverride, py::arg("omega"),
             "Override heading PID with external omega. Set each cycle before update().")
        .def("clear_omega_override", &LinearMotion::clearOmegaOverride, "Restore internal heading PID control.");
}

}  // namespace corvin::motion::python
