#pragma once
// Registration of the motion module's class groups, in import order.

#include <pybind11/pybind11.h>

namespace corvin::motion::python {

void registerFrame(pybind11::module_& m);
void registerLinear(pybind11::module_& m);
void registerDiagonal(pybind11::module_& m);
void registerTurn(pybind11::module_& m);
void registerArc(pybind11::module_& m);
void registerSpline(pybind11::module_& m);

}  // namespace corvin::motion::python
