// The frame's classes: AxisConstraints, UnifiedMotionPidConfig and the Motion base.
// The PidConfig type must already be registered (by the foundation module) because
// the defaults of UnifiedMotionPidConfig are converted when the module is imported.

#include <pybind11/pybind11.h>

#include "bindings.hpp"
#include "corvin/motion/motion.hpp"

namespace py = pybind11;

namespace corvin::motion::python {

// The order matters within this function: the defaults of UnifiedMotionPidConfig include
// AxisConstraints values, which pybind11 converts to Python objects while the constructor is being
// defined. Registering AxisConstraints later would make the import fail.
void registerFrame(py::module_& m) {
    // All three limits default to zero, which suits filling them in afterwards but not driving:
    // TrapezoidalProfile throws for a zero velocity or acceleration limit. A zero deceleration is
    // valid there and means braking at the acceleration rate.
    py::class_<AxisConstraints>(m, "AxisConstraints")
        .def(py::init([](double max_velocity, double acceleration, double deceleration) {
                 // The values are matched by position, and all three are doubles, so a changed
                 // member order in the C++ struct would still compile and silently swap the
                 // limits.
                 return AxisConstraints{max_velocity, acceleration, deceleration};
             }),
             py::arg("max_velocity") = 0.0, py::arg("acceleration") = 0.0, py::arg("deceleration") = 0.0)
        .def_readwrite("max_velocity", &AxisConstraints::max_velocity)
        .def_readwrite("acceleration", &AxisConstraints::acceleration)
        .def_readwrite("deceleration", &AxisConstraints::deceleration);

    // A default-constructed record supplies every default below, so the Python defaults follow the
    // C++ ones without being written twice. It may go out of scope after registration because each
    // py::arg default is converted into a Python object, the nested records by copy.
    const UnifiedMotionPidConfig d;
    // Every parameter has a default, so Python callers can name just the ones they change.
    // none(false) turns None away for the five nested records, which are taken by reference and
    // need a real object. saturation_hold_cycles is an int, so a Python float such as 3.0 is
    // refused with a TypeError.
    py::class_<UnifiedMotionPidConfig>(m, "UnifiedMotionPidConfig")
        .def(py::init(
                 [](const PidConfig& distance, const PidConfig& heading, double velocity_ff,
                    double saturation_derating_factor, double saturation_min_scale, double saturation_recovery_rate,
                    double heading_saturation_derating_factor, double heading_min_scale, double heading_recovery_rate,
                    int saturation_hold_cycles, double saturation_recovery_threshold, double distance_tolerance_m,
                    double angle_tolerance_rad, double heading_saturation_error_rad, double heading_recovery_error_rad,
                    const AxisConstraints& linear, const AxisConstraints& lateral, const AxisConstraints& angular) {
                     // Three lists must keep the same order: the lambda's parameters, these
                     // initialisers, which follow the struct's member order, and the py::arg
                     // names. pybind11 checks at compile time that the number of names fits, but
                     // not that they match. Swapping two neighbouring doubles, say
                     // saturation_min_scale and saturation_recovery_rate, would compile and
                     // exchange their meaning for keyword callers. The nested records are copied
                     // in, so default objects shared between calls are not altered through the new
                     // record.
                     return UnifiedMotionPidConfig{distance,
                                                   heading,
                                                   velocity_ff,
                                                   saturation_derating_factor,
                                                   saturation_min_scale,
                                                   saturation_recovery_rate,
                                                   heading_saturation_derating_factor,
                                                   heading_min_scale,
                                                   heading_recovery_rate,
                                                   saturation_hold_cycles,
                                                   saturation_recovery_threshold,
                                                   distance_tolerance_m,
                                                   angle_tolerance_rad,
                                                   heading_saturation_error_rad,
                                                   heading_recovery_error_rad,
                                                   linear,
                                                   lateral,
                                                   angular};
                 }),
             py::arg("distance").none(false) = d.distance, py::arg("heading").none(false) = d.heading,
             py::arg("velocity_ff") = d.velocity_ff,
             py::arg("saturation_derating_factor") = d.saturation_derating_factor,
             py::arg("saturation_min_scale") = d.saturation_min_scale,
             py::arg("saturation_recovery_rate") = d.saturation_recovery_rate,
             py::arg("heading_saturation_derating_factor") = d.heading_saturation_derating_factor,
             py::arg("heading_min_scale") = d.heading_min_scale,
             py::arg("heading_recovery_rate") = d.heading_recovery_rate,
             py::arg("saturation_hold_cycles") = d.saturation_hold_cycles,
             py::arg("saturation_recovery_threshold") = d.saturation_recovery_threshold,
             py::arg("distance_tolerance_m") = d.distance_tolerance_m,
             py::arg("angle_tolerance_rad") = d.angle_tolerance_rad,
             py::arg("heading_saturation_error_rad") = d.heading_saturation_error_rad,
             py::arg("heading_recovery_error_rad") = d.heading_recovery_error_rad,
             py::arg("linear").none(false) = d.linear, py::arg("lateral").none(false) = d.lateral,
             py::arg("angular").none(false) = d.angular)
        // Nested records read as views into the owner (kept alive); assigning copies in.
        .def_readwrite("distance", &UnifiedMotionPidConfig::distance)
        .def_readwrite("heading", &UnifiedMotionPidConfig::heading)
        .def_readwrite("velocity_ff", &UnifiedMotionPidConfig::velocity_ff)
        .def_readwrite("saturation_derating_factor", &UnifiedMotionPidConfig::saturation_derating_factor)
        .def_readwrite("saturation_min_scale", &UnifiedMotionPidConfig::saturation_min_scale)
        .def_readwrite("saturation_recovery_rate", &UnifiedMotionPidConfig::saturation_recovery_rate)
        .def_readwrite("heading_saturation_derating_factor",
                       &UnifiedMotionPidConfig::heading_saturation_derating_factor)
        .def_readwrite("heading_min_scale", &UnifiedMotionPidConfig::heading_min_scale)
        .def_readwrite("heading_recovery_rate", &UnifiedMotionPidConfig::heading_recovery_rate)
        .def_readwrite("saturation_hold_cycles", &UnifiedMotionPidConfig::saturation_hold_cycles)
        .def_readwrite("saturation_recovery_threshold", &UnifiedMotionPidConfig::saturation_recovery_threshold)
        .def_readwrite("distance_tolerance_m", &UnifiedMotionPidConfig::distance_tolerance_m)
        .def_readwrite("angle_tolerance_rad", &UnifiedMotionPidConfig::angle_tolerance_rad)
        .def_readwrite("heading_saturation_error_rad", &UnifiedMotionPidConfig::heading_saturation_error_rad)
        .def_readwrite("heading_recovery_error_rad", &UnifiedMotionPidConfig::heading_recovery_error_rad)
        .def_readwrite("linear", &UnifiedMotionPidConfig::linear)
        .def_readwrite("lateral", &UnifiedMotionPidConfig::lateral)
        .def_readwrite("angular", &UnifiedMotionPidConfig::angular);

    // The shared_ptr holder must match the one bindMotion gives the subclasses, since pybind11
    // rejects a class whose holder kind differs from its base's. No constructor is bound, so
    // Python gets a Motion only through a concrete class. These calls are virtual and reach the
    // actual motion; the subclasses bind the same three names again, and Python finds those first.
    py::class_<Motion, std::shared_ptr<Motion>>(m, "Motion")
        .def("start", &Motion::start)
        .def("update", &Motion::update, py::arg("dt"))
        .def("is_finished", &Motion::isFinished);
}

}  // namespace corvin::motion::python
