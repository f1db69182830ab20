// Python face of the motion controllers: the module and the order of its class
// groups. Motion comes first because every motion class names it as its base.

#include <pybind11/pybind11.h>

#include "bindings.hpp"
#include "corvin/python/uninitialised_objects.hpp"

PYBIND11_MODULE(motion, m) {
    m.doc() = "Python bindings for corvin-motion";
    corvin::motion::python::registerFrame(m);
    corvin::motion::python::registerLinear(m);
    corvin::motion::python::registerDiagonal(m);
    corvin::motion::python::registerTurn(m);
    corvin::motion::python::registerArc(m);
    corvin::motion::python::registerSpline(m);
    corvin::python::refuseUninitialisedObjects();
}
