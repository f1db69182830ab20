// Odometry, the platform probe and the heartbeat.

#include <fmt/format.h>

#include <memory>

#include <pybind11/stl.h>

#include "board_class.hpp"
#include "corvin/hal/platform.hpp"
#include "corvin/kinematics/kinematics.hpp"
#include "corvin/odometry/odometry.hpp"
#include "corvin/python/uninitialised_objects.hpp"
#include "hal_bindings.hpp"

namespace py = pybind11;

using corvin::hal::platform::Component;
using corvin::hal::platform::ComponentStatus;
using corvin::hal::platform::Platform;
using corvin::hal::platform::ProbeOptions;
using corvin::hal::platform::ProbeResult;
using corvin::kinematics::IKinematics;
using corvin::odometry::DistanceFromOrigin;
using corvin::odometry::IOdometry;
using corvin::odometry::Pose;

namespace corvin::hal::python {

namespace {

// Omitted constructor arguments are zero, so Pose(x=1.5) lies 1.5 m ahead of the origin with
// heading 0. Lengths here are metres, whereas the simulator's Pose2D uses centimetres: the same
// 1.5 m is 150 there. The two types are separate and do not convert into each other here.
void bindOdometry(py::module_& m) {
    py::class_<Pose>(m, "Pose", "Odometry pose: x, y, z in m, heading in rad, relative to the origin.")
        .def(py::init([](float x, float y, float z, float heading) {
                 return Pose{x, y, z, heading};
             }),
             py::arg("x") = 0.0f, py::arg("y") = 0.0f, py::arg("z") = 0.0f, py::arg("heading") = 0.0f)
        .def_readwrite("x", &Pose::x)
        .def_readwrite("y", &Pose::y)
        .def_readwrite("z", &Pose::z)
        .def_readwrite("heading", &Pose::heading)
        .def("__repr__",
             [](const Pose& p) { return fmt::format("Pose(x={}, y={}, z={}, heading={})", p.x, p.y, p.z, p.heading); });

    py::class_<DistanceFromOrigin>(m, "DistanceFromOrigin", "Metres.")
        .def(py::init<>())
        .def_readwrite("forward", &DistanceFromOrigin::forward)
        .def_readwrite("lateral", &DistanceFromOrigin::lateral)
        .def_readwrite("straight_line", &DistanceFromOrigin::straightLine);

    // Follows Pose and DistanceFromOrigin so that the generated signatures show their Python
    // names. No constructor is registered; scripts get an odometry from Platform.create_odometry.
    BoardClass<IOdometry, std::shared_ptr<IOdometry>>(m, "IOdometry", "Pose and heading source (m, rad).")
        .def("update", &IOdometry::update, py::arg("dt"))
        .def("get_pose", &IOdometry::getPose)
        .def("get_distance_from_origin", &IOdometry::getDistanceFromOrigin)
        .def("get_heading", &IOdometry::getHeading)
        .def("get_heading_error", &IOdometry::getHeadingError, py::arg("target_heading"))
        .def("get_absolute_heading", &IOdometry::getAbsoluteHeading)
        .def("get_path_length", &IOdometry::getPathLength)
        .def("reset", &IOdometry::reset)
        .def_unguarded("get_active_source", &IOdometry::getActiveSource)
        .def("get_internal_pose", &IOdometry::getInternalPose)
        .def("get_internal_heading", &IOdometry::getInternalHeading)
        .def("get_internal_distance_from_origin", &IOdometry::getInternalDistanceFromOrigin);
}

// The order matters here: ProbeOptions must be registered before Platform, whose probe method uses
// one as a default value that pybind11 converts during registration.
void bindProbe(py::module_& m) {
    py::enum_<Component>(m, "Component")
        .value("Controller", Component::Controller)
        .value("Motors", Component::Motors)
        .value("Sensors", Component::Sensors);

    py::class_<ProbeOptions>(m, "ProbeOptions")
        .def(py::init([](bool verbose, std::uint32_t timeoutMs, std::array<bool, 3> required) {
                 // Assigns by field name, so the order of members in ProbeOptions does not matter.
                 // The required argument must hold exactly three flags; a list of two is refused
                 // with a TypeError. Reading the property gives a new list, so setting one element
                 // of it leaves the options unchanged and the whole list has to be assigned.
                 ProbeOptions o;
                 o.verbose = verbose;
                 o.timeoutMs = timeoutMs;
                 o.required = required;
                 return o;
             }),
             py::arg("verbose") = false, py::arg("timeout_ms") = 1000u,
             py::arg("required") = std::array<bool, 3>{true, true, true})
        .def_readwrite("verbose", &ProbeOptions::verbose)
        .def_readwrite("timeout_ms", &ProbeOptions::timeoutMs)
        .def_readwrite("required", &ProbeOptions::required, "One flag per component, as a whole list.");

    py::class_<ComponentStatus>(m, "ComponentStatus")
        .def_readonly("component", &ComponentStatus::component)
        .def_readonly("ok", &ComponentStatus::ok)
        .def_readonly("message", &ComponentStatus::message);

    py::class_<ProbeResult>(m, "ProbeResult")
        .def_readonly("ok", &ProbeResult::ok)
        .def_readonly("components", &ProbeResult::components);

    // All methods are static and there is no constructor, so in Python the class serves as a
    // namespace. The default ProbeOptions is built once, at registration, and serves the calls to
    // probe that pass no options.
    py::class_<Platform>(m, "Platform", "Platform services: probe, odometry factory.")
        .def_static("probe", &Platform::probe, py::arg("options") = ProbeOptions{})
        .def_static("set_mock_probe_failure", &Platform::setMockProbeFailure, py::arg("component"), py::arg("fail"))
        .def_static("clear_mock_probe_failures", &Platform::clearMockProbeFailures)
        .def_static("reset_mock_board", &Platform::resetMockBoard, Guard(),
                    "Puts the simulated board back as it starts (for test fixtures).")
        // The odometry holds the native kinematics; the Python object of a
        // kinematics written in Python must live as long.
        .def_static(
            "create_odometry",
            [](const py::object& kinematics) {
                // The mock odometry never calls its kinematics, so None is fine too;
                // asking for the type only when one is given spares scripts the
                // `kinematics` import they would not otherwise need.
                std::shared_ptr<IKinematics> k;
                // With None, k stays null and goes to createOdometry as such, skipping both the
                // check and the cast.
                if (!kinematics.is_none()) {
                    // Has to precede the cast: a Python subclass that never called the base
                    // __init__ has no constructed C++ object from which a shared_ptr could be
                    // taken.
                    corvin::python::requireInitialised(kinematics);
                    try {
                        k = kinematics.cast<std::shared_ptr<IKinematics>>();
                    } catch (const py::cast_error&) {
                        // A cast_error left alone would reach Python as a RuntimeError. A wrong
                        // argument type is better reported as a TypeError that names the function
                        // and the parameter.
                        throw py::type_error("create_odometry: kinematics must be an IKinematics or None");
                    }
                }
                // The native pointer is handed over, and k is not used again. keep_alive<0, 1>
                // below ties the argument (1) to the returned odometry (0); for None pybind11 has
                // nothing to keep and skips it.
                return Platform::createOdometry(std::move(k));
            },
            py::arg("kinematics"), py::keep_alive<0, 1>(),
            "An odometry over the board's simulation (metres, radians); keeps the kinematics alive.");

    // Bound on the module itself, not on Platform, and without argument names, so the Python
    // signature follows the C++ function directly.
    m.def("heartbeat_publish", &nimbat_platform_heartbeat_publish);
}

}  // namespace

// Odometry types go first because Platform.create_odometry, registered in bindProbe, returns one
// and its signature should show the Python name.
void bindPlatform(py::module_& m) {
    bindOdometry(m);
    bindProbe(m);
}

}  // namespace corvin::hal::python
