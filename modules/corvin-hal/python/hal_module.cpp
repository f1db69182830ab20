// Python module `hal`: the HAL devices, the mock board with its simulation, the
// table map, odometry and probe.
//
// The extension modules of the toolkit bind the HAL names at load time from the
// process's global symbol scope. Python loads extension modules and their
// dependencies with local visibility, so libverdal, pulled in here as a
// dependency, would stay invisible to them: importing `hal` promotes it to global
// scope before anything else can need it.

#include <dlfcn.h>

#include <string>

#include "corvin/hal/platform.hpp"
#include "corvin/python/uninitialised_objects.hpp"
#include "hal_bindings.hpp"
#include "python_clock.hpp"

namespace py = pybind11;

namespace {

void promotePlatformLibraryToGlobalScope() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&nimbat_platform_heartbeat_publish), &info) == 0 || info.dli_fname == nullptr) {
        throw py::import_error("hal: cannot locate the platform library");
    }
    // The handle is kept for good: the library must stay loaded and global for
    // the rest of the process.
    if (dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_GLOBAL) == nullptr) {
        const char* why = dlerror();
        throw py::import_error(std::string("hal: cannot make ") + info.dli_fname +
                               " globally visible: " + (why != nullptr ? why : "unknown error"));
    }
}

}  // namespace

PYBIND11_MODULE(hal, m) {
    promotePlatformLibraryToGlobalScope();
    m.doc() = "HAL devices on the simulated controller board, the robot simulator and the table map";

    // The foundation records appear in many signatures here and in the other
    // modules; offer them under this module as well.
    py::module_ foundation = py::module_::import("foundation");
    for (const char* name : {"ChassisVelocity", "PidGains", "Feedforward", "MotorCalibration", "PidConfig"}) {
        m.attr(name) = foundation.attr(name);
    }

    using namespace corvin::hal::python;
    bindWorldTypes(m);
    bindDevices(m);
    bindBoard(m);
    bindPlatform(m);

    py::module_::import("atexit").attr("register")(py::cpp_function(&releaseClockAtExit));
    corvin::python::refuseUninitialisedObjects();
}
