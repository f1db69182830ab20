// Python face of the IR line sensors and their calibration.

#include <pybind11/pybind11.h>

#include "bindings.hpp"
#include "corvin/python/uninitialised_objects.hpp"

PYBIND11_MODULE(optoline, m) {
    m.doc() = "Python bindings for corvin-optoline";
    corvin::sensors::ir::python::defineIRSensorBindings(m);
    corvin::sensors::ir::python::defineIRSensorCalibrationBindings(m);
    corvin::python::refuseUninitialisedObjects();
}
