// IRSensorCalibration: two static methods over a list of IRSensor objects.

#include <string>
#include <vector>

#include <pybind11/stl.h>

#include "bindings.hpp"
#include "corvin/sensors/ir/ir_sensor_calibration.hpp"

namespace py = pybind11;

namespace corvin::sensors::ir::python {

// The sensors of one call, borrowed from their Python objects. Unlike a plain list
// of pointers it refuses None, which would reach the calibration as a null sensor,
// and it holds a reference to every object until the call returns: the argument
// alone does not keep them alive, since a Python read() may empty the caller's
// list and a sequence may make its items on the fly.
struct SensorList {
    std::vector<IRSensor*> sensors;
    std::vector<pybind11::object> owners;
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
        std::vector<object> owners;
        sensors.reserve(items.size());
        owners.reserve(items.size());
        for (const auto entry : items) {
            object item = entry;  // owned: the sequence may have made it just now
            if (item.is_none())
                return false;
            make_caster<corvin::sensors::ir::IRSensor&> sensor;
            if (!sensor.load(item, convert))
                return false;
            sensors.push_back(&cast_op<corvin::sensors::ir::IRSensor&>(sensor));
            owners.push_back(std::move(item));
        }
        value.sensors = std::move(sensors);
        value.owners = std::move(owners);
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
