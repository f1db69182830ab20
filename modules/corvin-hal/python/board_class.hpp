#pragma once
// A pybind11 class whose methods reach the board: everything defined through
// BoardClass carries the NotFromClock guard (python_clock.hpp), so a method
// cannot be added without it. What provably never reaches the board (a plain
// field, a pure conversion) is defined with the *_unguarded forms, which say so
// where they are used. Only the forms below exist, so nothing of py::class_
// slips past the guard by accident; add a form here when a binding needs one.

#include <type_traits>
#include <utility>

#include <pybind11/pybind11.h>

#include "corvin/python/fast_method.hpp"
#include "python_clock.hpp"

namespace corvin::hal::python {

template <typename T, typename... Options>
class BoardClass {
public:
    using Class = pybind11::class_<T, Options...>;

    template <typename... Extra>
    BoardClass(pybind11::handle scope, const char* name, const Extra&... extra) : cls_(scope, name, extra...) {}

    template <typename Func, typename... Extra>
    BoardClass& def(const char* name, Func&& f, const Extra&... extra) {
        cls_.def(name, std::forward<Func>(f), extra..., Guard());
        return *this;
    }

    // A constructor: py::init<...>() or py::init(factory).
    template <typename Init, typename... Extra>
    requires(!std::is_convertible_v<Init, const char*>) BoardClass& def(Init&& init, const Extra&... extra) {
        cls_.def(std::forward<Init>(init), extra..., Guard());
        return *this;
    }

    // A method with one float argument, called every control cycle: bound past
    // pybind11's dispatcher (corvin/python/fast_method.hpp), with the guard.
    template <auto Method>
    BoardClass& def_fast_float(const char* name, const char* argName, const char* doc) {
        corvin::python::defFastFloatMethod<Method, T, NotFromClock>(cls_, name, argName, doc);
        return *this;
    }

    template <typename Func, typename... Extra>
    BoardClass& def_static(const char* name, Func&& f, const Extra&... extra) {
        cls_.def_static(name, std::forward<Func>(f), extra..., Guard());
        return *this;
    }

    // py::class_ would drop a call guard given to a property; the getter is
    // built as a guarded function first.
    template <typename Getter, typename... Extra>
    BoardClass& def_property_readonly(const char* name, const Getter& get, const Extra&... extra) {
        cls_.def_property_readonly(name, pybind11::cpp_function(pybind11::method_adaptor<T>(get), Guard()), extra...);
        return *this;
    }

    template <typename Func, typename... Extra>
    BoardClass& def_unguarded(const char* name, Func&& f, const Extra&... extra) {
        cls_.def(name, std::forward<Func>(f), extra...);
        return *this;
    }

    template <typename Func, typename... Extra>
    BoardClass& def_static_unguarded(const char* name, Func&& f, const Extra&... extra) {
        cls_.def_static(name, std::forward<Func>(f), extra...);
        return *this;
    }

    template <typename Getter, typename... Extra>
    BoardClass& def_property_readonly_unguarded(const char* name, const Getter& get, const Extra&... extra) {
        cls_.def_property_readonly(name, get, extra...);
        return *this;
    }

    template <typename C, typename D, typename... Extra>
    BoardClass& def_readwrite_unguarded(const char* name, D C::*field, const Extra&... extra) {
        cls_.def_readwrite(name, field, extra...);
        return *this;
    }

private:
    Class cls_;
};

}  // namespace corvin::hal::python
