#pragma once
// Refusing objects whose __init__ never ran.
//
// Python can make an instance of a bound class without running its __init__:
// Cls.__new__(Cls), the copy and pickle machinery, or a Python subclass whose
// __init__ skips the base class's (pybind11 refuses that one only once __init__
// has returned). Such an instance holds no C++ object. Where a binding converts it
// to a C++ reference, pointer or value, pybind11 would hand the native code fresh,
// uninitialised memory; where it converts it to a std::shared_ptr, pybind11
// raises a RuntimeError about holders.
//
// refuseUninitialisedObjects(), called last in every extension module's
// PYBIND11_MODULE, makes the first of these a TypeError for every class
// registered so far, at the one place where pybind11 converts an instance:
//   "cannot use this hal.IMotor object: it was never initialised (made without
//    its __init__: by __new__ alone, ...), so it holds no native object"
// naming the class the binding expected.
// That covers self, arguments, items of list, tuple and dict arguments, property
// values, casts inside bindings and the values that Python overrides return, for
// every function of every module, whenever it was defined. A successful
// conversion costs nothing more. It relies on pybind11's lazy-allocation hook
// (type_info::operator_new), which no class of ours sets for itself.
//
// A binding that keeps an argument as a std::shared_ptr<T> takes it as
// SharedArgument<T> instead, which refuses an uninitialised object with the same
// TypeError and otherwise converts as std::shared_ptr<T> does (None included).
//
// All of this runs with the GIL held.

#include <memory>

#include <pybind11/pybind11.h>

namespace corvin::python {

void refuseUninitialisedObjects();

// Throws pybind11::type_error (the message above) when `object` is an instance of
// a bound class that holds no C++ object.
void requireInitialised(pybind11::handle object);

template <typename T>
struct SharedArgument {
    std::shared_ptr<T> pointer;
};

}  // namespace corvin::python

namespace pybind11::detail {

template <typename T>
struct type_caster<corvin::python::SharedArgument<T>> {
    PYBIND11_TYPE_CASTER(corvin::python::SharedArgument<T>, make_caster<T>::name);

    bool load(handle source, bool convert) {
        corvin::python::requireInitialised(source);
        make_caster<std::shared_ptr<T>> holder;
        if (!holder.load(source, convert)) {
            return false;
        }
        value.pointer = cast_op<std::shared_ptr<T>>(std::move(holder));
        return true;
    }

    static handle cast(const corvin::python::SharedArgument<T>& source, return_value_policy policy, handle parent) {
        return make_caster<std::shared_ptr<T>>::cast(source.pointer, policy, parent);
    }
};

}  // namespace pybind11::detail
