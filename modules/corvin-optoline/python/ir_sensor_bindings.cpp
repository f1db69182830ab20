// IRSensor, with AnalogSensor (registered by the platform layer) as its Python base.

#include <vector>

#include <pybind11/stl.h>

#include "bindings.hpp"
#include "corvin/sensors/ir/ir_sensor.hpp"

namespace py = pybind11;

namespace corvin::sensors::ir::python {

namespace {

// A Python subclass may override read(); the classifications and the calibration
// then sample through it.
class PyIRSensor : public IRSensor {
public:
    using IRSensor::IRSensor;

    int read() const override { PYBIND11_OVERRIDE(int, IRSensor, read, ); }
    bool isOnBlack() override { PYBIND11_OVERRIDE(bool, IRSensor, isOnBlack, ); }
};

}  // namespace

void defineIRSensorBindings(py::module_& m) {
    py::class_<IRSensor, hal::analog::AnalogSensor, PyIRSensor>(m, "IRSensor")
        .def(py::init<const int&>(), py::arg("port"))
        .def("setCalibration", &IRSensor::setCalibration, py::arg("black_threshold"), py::arg("white_threshold"))
        .def("calibrate", &IRSensor::calibrate, py::arg("values"))
        .def_readonly("blackThreshold", &IRSensor::blackThreshold)
        .def_readonly("whiteThreshold", &IRSensor::whiteThreshold)
        .def("probabilityOfBlack", &IRSensor::probabilityOfBlack)
        .def("probabilityOfWhite", &IRSensor::probabilityOfWhite)
        .def("isOnBlack", &IRSensor::isOnBlack)
        .def("isOnWhite", &IRSensor::isOnWhite);
}

}  // namespace corvin::sensors::ir::python
