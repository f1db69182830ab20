// Python face of the camera sensor. The shared object also carries the whole
// transport, whose vxl_ ring functions it exports for other programs (ctypes).

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "corvin/cam/cam_sensor.hpp"
#include "corvin/python/uninitialised_objects.hpp"

namespace py = pybind11;

using corvin::cam::CamSensor;

PYBIND11_MODULE(cam, m) {
    m.doc() = "Python bindings for corvin-cam";
    // Labels arrive as str (UTF-8), bytes or bytearray; labels go back as str, so a
    // label that is not UTF-8 raises UnicodeDecodeError from get_detected_labels.
    py::class_<CamSensor, std::unique_ptr<CamSensor>>(m, "CamSensor")
        .def(py::init<>())
        .def("is_detected", &CamSensor::isDetected, py::arg("label"))
        .def("get_blob_x", &CamSensor::getBlobX, py::arg("label"))
        .def("get_blob_y", &CamSensor::getBlobY, py::arg("label"))
        .def("get_blob_width", &CamSensor::getBlobWidth, py::arg("label"))
        .def("get_blob_height", &CamSensor::getBlobHeight, py::arg("label"))
        .def("get_blob_area", &CamSensor::getBlobArea, py::arg("label"))
        .def("get_confidence", &CamSensor::getConfidence, py::arg("label"))
        .def("get_detected_labels", &CamSensor::getDetectedLabels)
        .def_property_readonly("frame_width", &CamSensor::getFrameWidth)
        .def_property_readonly("frame_height", &CamSensor::getFrameHeight);
    corvin::python::refuseUninitialisedObjects();
}
