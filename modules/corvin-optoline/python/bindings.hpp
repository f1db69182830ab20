#pragma once
// Pieces of the Python module `optoline`, registered in this order.

#include <pybind11/pybind11.h>

namespace corvin::sensors::ir::python {

void defineIRSensorBindings(pybind11::module_& m);
void defineIRSensorCalibrationBindings(pybind11::module_& m);

}  // namespace corvin::sensors::ir::python
