#pragma once
// Methods for the calls that a robot program makes in every control cycle (a
// motion's update and is_finished, the board's tick_sim), bound past pybind11's
// general dispatcher.
//
// The dispatcher builds argument vectors, weighs overloads and keeps loader state
// for every call, which costs a few times what these calls do themselves. A fast
// method takes CPython's vector of arguments as it comes, converts it as the
// pybind11 binding would (a float argument: a float or anything float() takes, by
// position or by its keyword; TypeError otherwise), forwards to the C++ method and
// translates its exceptions with the extension's registered translators, as the
// dispatcher does. It replaces the attribute `name` of a class already bound with
// pybind11; everything else about the class stays pybind11's.
//
// The object must be an instance of the class (or of a Python subclass); one whose
// __init__ never ran raises the TypeError of uninitialised_objects.hpp instead of
// reaching C++. `Guard` is constructed before the call, like a pybind11 call guard.

#include <Python.h>

#include <string>
#include <typeinfo>

#include <pybind11/pybind11.h>

#include "corvin/python/uninitialised_objects.hpp"

namespace corvin::python {

namespace fast_method_detail {

struct NoGuard {};

// The value pointer of `self` found through pybind11's holder lookup (a Python
// subclass, several bases); throws for an object whose __init__ never ran.
[[gnu::noinline]] inline void* valueThroughHolders(PyObject* self, const pybind11::detail::type_info* type,
                                                   const char* name) {
    auto* instance = reinterpret_cast<pybind11::detail::instance*>(self);
    const pybind11::detail::value_and_holder held = instance->get_value_and_holder(type, false);
    // __new__ alone leaves the value pointer empty (an object handed out by reference
    // has a value but no holder): refused as every binding refuses it.
    if (!held || held.value_ptr() == nullptr) {
        requireInitialised(self);
        throw pybind11::type_error(std::string(type->type->tp_name) + "." + name + ": no native object");
    }
    return held.value_ptr();
}

// The C++ object behind `self`, an instance of the class with type information `type`.
template <class T>
T& selfOf(PyObject* self, const pybind11::detail::type_info* type, const char* name) {
    auto* instance = reinterpret_cast<pybind11::detail::instance*>(self);
    // An object of the class itself holds its one value in the simple layout: the
    // value pointer is read straight from there, as get_value_and_holder's first
    // case reads it, without the call.
    if (Py_TYPE(self) == type->type && instance->simple_layout) [[likely]] {
        if (void* value = instance->simple_value_holder[0]; value != nullptr) [[likely]] {
            return *static_cast<T*>(value);
        }
    }
    return *static_cast<T*>(valueThroughHolders(self, type, name));
}

// The active C++ exception as a Python error, as pybind11's dispatcher translates
// it; call inside a catch block. Returns nullptr for the method to return.
inline PyObject* raiseActiveException() {
    try {
        throw;
    } catch (pybind11::error_already_set& e) {
        e.restore();
        return nullptr;
    } catch (...) {
        if (pybind11::detail::apply_exception_translators(
                pybind11::detail::get_local_internals().registered_exception_translators) ||
            pybind11::detail::apply_exception_translators(
                pybind11::detail::get_internals().registered_exception_translators)) {
            return nullptr;
        }
        PyErr_SetString(PyExc_SystemError, "Exception escaped from default exception translator!");
        return nullptr;
    }
}

// The one float argument of a call: by position, or by the keyword `argName`.
inline bool floatArgument(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, const char* method,
                          const char* argName, double& value) {
    PyObject* given = nullptr;
    const Py_ssize_t keywords = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    if (nargs == 1 && keywords == 0) {
        given = args[0];
    } else if (nargs == 0 && keywords == 1 &&
               PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(kwnames, 0), argName) == 0) {
        given = args[0];
    }
    if (given == nullptr) {
        PyErr_Format(PyExc_TypeError, "%s() takes exactly one argument (%s: float)", method, argName);
        return false;
    }
    if (PyFloat_CheckExact(given)) {
        value = PyFloat_AS_DOUBLE(given);
        return true;
    }
    value = PyFloat_AsDouble(given);
    if (value == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "%s(): %s must be a float, not %s", method, argName, Py_TYPE(given)->tp_name);
        return false;
    }
    return true;
}

inline void install(pybind11::handle cls, PyMethodDef* def) {
    PyObject* descriptor = PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(cls.ptr()), def);
    if (descriptor == nullptr) {
        throw pybind11::error_already_set();
    }
    const int status = PyObject_SetAttrString(cls.ptr(), def->ml_name, descriptor);
    Py_DECREF(descriptor);
    if (status != 0) {
        throw pybind11::error_already_set();
    }
}

}  // namespace fast_method_detail

// `name(self, argName: float) -> None` calling (obj.*Method)(value).
template <auto Method, class T, class Guard = fast_method_detail::NoGuard>
void defFastFloatMethod(pybind11::handle cls, const char* name, const char* argName, const char* doc) {
    static const pybind11::detail::type_info* type = nullptr;
    static const char* methodName = nullptr;
    static const char* argumentName = nullptr;
    static PyMethodDef def{};
    type = pybind11::detail::get_type_info(typeid(T), true);
    methodName = name;
    argumentName = argName;
    def.ml_name = name;
    def.ml_doc = doc;
    def.ml_flags = METH_FASTCALL | METH_KEYWORDS;
    def.ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(
        +[](PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) -> PyObject* {
            double value = 0.0;
            if (!fast_method_detail::floatArgument(args, nargs, kwnames, methodName, argumentName, value)) {
                return nullptr;
            }
            try {
                T& object = fast_method_detail::selfOf<T>(self, type, methodName);
                [[maybe_unused]] const Guard guard;
                (object.*Method)(value);
            } catch (...) {
                return fast_method_detail::raiseActiveException();
            }
            Py_RETURN_NONE;
        }));
    fast_method_detail::install(cls, &def);
}

// `name(self) -> bool` returning (obj.*Method)().
template <auto Method, class T, class Guard = fast_method_detail::NoGuard>
void defFastBoolQuery(pybind11::handle cls, const char* name, const char* doc) {
    static const pybind11::detail::type_info* type = nullptr;
    static const char* methodName = nullptr;
    static PyMethodDef def{};
    type = pybind11::detail::get_type_info(typeid(T), true);
    methodName = name;
    def.ml_name = name;
    def.ml_doc = doc;
    def.ml_flags = METH_NOARGS;
    def.ml_meth = +[](PyObject* self, PyObject*) -> PyObject* {
        try {
            const T& object = fast_method_detail::selfOf<T>(self, type, methodName);
            [[maybe_unused]] const Guard guard;
            if ((object.*Method)()) {
                Py_RETURN_TRUE;
            }
            Py_RETURN_FALSE;
        } catch (...) {
            return fast_method_detail::raiseActiveException();
        }
    };
    fast_method_detail::install(cls, &def);
}

}  // namespace corvin::python
