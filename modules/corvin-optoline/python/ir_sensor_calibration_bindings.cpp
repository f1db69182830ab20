// IRSensorCalibration: two static methods over a list of IRSensor objects.

#include <string>
#include <vector>

#include <pybind11/stl.h>

#include "bindings.hpp"
#include "corvin/sensors/ir/ir_sensor_calibration.hpp"

namespace py = pybind11;

namespace corvin::sensors::ir::python {

// The sensors of one call, borrowed from their Python objects, which the argument
// list keeps alive for the call. Unlike a plain list of pointers it refuses None,
// which would reach the calibration as a null sensor.
struct SensorList {
    std::vector<IRSensor*> sensors;
};

}  // namespace corvin::sensors::ir::python

namespace pybind11::detail {

template <>
struct type_caster<corvin::sensors::ir::python::SensorList> {
    PYBIND11_TYPE_CASTER(corvin::sensors::ir::python::SensorList, const_name("list[IRSensor]"));

    bool load(handle src, bool convert) {
        if (!isinstance<sequence>(src) || isinstance<str>(src) || isinstance<bytes>(src))
            return false;
        const auto items = reinterpret_borrow<sequence>(src);
        std::vector<corvin::sensors::ir::IRSensor*> sensors;
        sensors.reserve(items.size());
        for (const handle item : items) {
            if (item.is_none())
                return false;
            make_caster<corvin::sensors::ir::IRSensor&> sensor;
            if (!sensor.load(item, convert))
                return false;
            sensors.push_back(&cast_op<corvin::sensors::ir::IRSensor&>(sensor));
        }
        value.sensors = std::move(sensors);
        return true;
    }
};

}  // namespace pybind11::detail

namespace corvin::sensors::ir::python {

void defineIRSensorCalibrationBindings(py::module_& m) {
    py::class_<IRSensorCalibration>(m, "IRSensorCalibration")
        .def_static(
            "calibrateSensors",
            [](const SensorList& list, float durationSeconds, bool usePre, const std::string& setName) {
                return IRSensorCalibration::calibrateSensors(list.sensors, durationSeconds, usePre, setName);
            },
            py::arg("sensors"), py::arg("durationSeconds") = 5.0f, py::arg("usePre") = false,
            py::arg("set_name") = "default")
        .def_static(
            "collectValues",
            [](const SensorList& list, float durationSeconds) {
                return IRSensorCalibration::collectValues(list.sensors, durationSeconds);
            },
            py::arg("sensors"), py::arg("durationSeconds") = 5.0f);
}

}  // namespace corvin::sensors::ir::python
