// pybind11 converts an instance to C++ in type_caster_generic::load_value. An
// instance without a C++ object has a null value pointer there, and pybind11
// then "allocates lazily": it calls the class's operator_new hook (type_info::
// operator_new, otherwise ::operator new) and hands the fresh memory on as the
// object. Every class's hook is made to throw instead. The hook gets only the
// size, so each class gets a hook of its own from a table, to name the class.

#include "corvin/python/uninitialised_objects.hpp"

#include <array>
#include <cstddef>
#include <string>
#include <utility>

namespace py = pybind11;

namespace corvin::python {

namespace {

// Names the class that the binding expected (hal.IMotor for a hal.Motor passed
// to an IMotor method): the only class the hook knows, and still true.
[[noreturn]] void refuse(const PyTypeObject* type) {
    const std::string what = type != nullptr ? std::string("this ") + type->tp_name + " object" : "this object";
    throw py::type_error("cannot use " + what +
                         ": it was never initialised (made without its __init__: by __new__ alone, or by a subclass "
                         "__init__ that did not call super().__init__()), so it holds no native object");
}

using AllocationHook = void* (*)(std::size_t);

// Enough for every class of one module; a class beyond the table is refused
// without its name.
constexpr std::size_t kNamedHooks = 128;
std::array<const PyTypeObject*, kNamedHooks> hookedTypes{};
std::size_t hooksUsed = 0;

template <std::size_t Slot>
void* refuseNamed(std::size_t) {
    refuse(hookedTypes[Slot]);
}

void* refuseUnnamed(std::size_t) {
    refuse(nullptr);
}

template <std::size_t... Slots>
constexpr std::array<AllocationHook, kNamedHooks> namedHooks(std::index_sequence<Slots...>) {
    return {&refuseNamed<Slots>...};
}

constexpr std::array<AllocationHook, kNamedHooks> kNamedHookTable = namedHooks(std::make_index_sequence<kNamedHooks>());

void hook(py::detail::type_info& info) {
    // Set already by a module loaded before this one.
    if (info.operator_new != nullptr) {
        return;
    }
    if (hooksUsed < kNamedHooks) {
        hookedTypes[hooksUsed] = info.type;
        info.operator_new = kNamedHookTable[hooksUsed++];
    } else {
        info.operator_new = &refuseUnnamed;
    }
}

}  // namespace

void refuseUninitialisedObjects() {
    for (const auto& [cppType, info] : py::detail::get_internals().registered_types_cpp) {
        hook(*info);
    }
    for (const auto& [cppType, info] : py::detail::get_local_internals().registered_types_cpp) {
        hook(*info);
    }
}

void requireInitialised(py::handle object) {
    auto* instanceBase = reinterpret_cast<PyTypeObject*>(py::detail::get_internals().instance_base);
    if (!object || !PyObject_TypeCheck(object.ptr(), instanceBase)) {
        return;
    }
    for (const auto& valueAndHolder :
         py::detail::values_and_holders(reinterpret_cast<py::detail::instance*>(object.ptr()))) {
        if (valueAndHolder.value_ptr() == nullptr) {
            refuse(valueAndHolder.type->type);
        }
    }
}

}  // namespace corvin::python
