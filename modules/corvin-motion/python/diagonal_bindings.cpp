// The diagonal group: DiagonalMotionConfig, DiagonalMotionTelemetry, DiagonalMotion.

#include <pybind11/pybind11.h>

#include "bindings.hpp"
#include "corvin/motion/diagonal_motion.hpp"
#include "motion_binding.hpp"

namespace py = pybind11;

namespace corvin::motion::python {

// The config comes before the motion so that the constructor's docstring names the Python class
// instead of the C++ type.
void registerDiagonal(py::module_& m) {
    py::class_<DiagonalMotionConfig>(m, "DiagonalMotionConfig")
        .def(py::init<>())
        .def_readwrite("angle_rad", &DiagonalMotionConfig::angle_rad)
        .def_readwrite("distance_m", &DiagonalMotionConfig::distance_m)
        .def_readwrite("speed_scale", &DiagonalMotionConfig::speed_scale)
        .def_readwrite("target_heading_rad", &DiagonalMotionConfig::target_heading_rad)
        .def_readwrite("has_distance_target", &DiagonalMotionConfig::has_distance_target, kHasDistanceTargetDoc);

    // pybind11 refuses to register one C++ type twice, so this must stay a type distinct from
    // LinearMotionTelemetry, even though both have the same fields.
    bindTravelTelemetry<DiagonalMotionTelemetry>(m, "DiagonalMotionTelemetry");

    // The returned class object is dropped because nothing is chained onto it; the class itself
    // stays registered in the module.
    bindMotion<DiagonalMotion, DiagonalMotionConfig>(m, "DiagonalMotion");
}

}  // namespace corvin::motion::python
