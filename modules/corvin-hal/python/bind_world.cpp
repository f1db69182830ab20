// Simulator value records and the table map.

#include <fmt/format.h>

#include <string>
#include <vector>

#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>
#include <yaml-cpp/exceptions.h>

#include "corvin/map/world_map.hpp"
#include "corvin/sim/sim_world.hpp"
#include "hal_bindings.hpp"

namespace py = pybind11;

using corvin::map::FtmapParseError;
using corvin::map::MapSegment;
using corvin::map::SegmentKind;
using corvin::map::SensorOffset;
using corvin::map::WorldMap;
using corvin::sim::Pose2D;
using corvin::sim::RobotConfig;
using corvin::sim::SensorMount;
using corvin::sim::SimMotorMap;
using corvin::sim::Vec2;

namespace corvin::hal::python {

namespace {

// yaml-cpp's own errors for a document that parses but holds the wrong kind of
// value reach Python as FtmapParseError too, so one `except` covers every bad map.
template <class Load>
void asFtmapError(Load&& load) {
    // Shared by parse_ftmap and load_ftmap, which pass their work in as a callable. Exceptions
    // unrelated to yaml-cpp are not caught and travel on to pybind11 unchanged.
    try {
        load();
    } catch (const YAML::Exception& e) {
        // YAML::Exception is the base of yaml-cpp's errors, so this also covers a failed
        // conversion, such as a word where a number is expected. The original message is kept
        // behind the prefix.
        throw FtmapParseError(std::string("ftmap parse error: ") + e.what());
    }
}

// One loadFromDict entry from a mapping with the ftmap keys.
WorldMap::FtmapDictEntry dictEntry(const py::handle& item) {
    // Accepts a dict or another object with a keys attribute, so mapping-like classes work as
    // well. A list, a number or a string has no such attribute and gets the message listing the
    // expected keys, which is more use than a failed lookup further down.
    if (!py::isinstance<py::dict>(item) && !py::hasattr(item, "keys")) {
        throw py::type_error(
            "load_from_dict: every entry must be a dict with the keys "
            "kind, startX, startY, endX, endY, widthCm");
    }
    // The declared return type matters: indexing yields a lazy pybind11 accessor that holds a bare
    // handle to the mapping, and converting it to py::object performs the lookup while the mapping
    // is still held.
    auto get = [&item](const char* key) -> py::object {
        py::object mapping = py::reinterpret_borrow<py::object>(item);
        // Asking first allows a KeyError that names both the function and the missing key. Keys
        // beyond the six that are read here are ignored.
        if (!mapping.contains(key)) {
            throw py::key_error(std::string("load_from_dict: entry without \"") + key + "\"");
        }
        return mapping[key];
    };
    // Combines the lookup with a conversion to float. For widthCm, 2 and 2.5 are accepted, while
    // the string "2" raises TypeError because pybind11 does not parse text as a number. A missing
    // key is still a KeyError, since it is raised by get before the conversion starts.
    auto number = [&get](const char* key) {
        py::object value = get(key);
        try {
            return value.cast<float>();
        } catch (const py::cast_error&) {
            // Replaces pybind11's general cast failure, which would appear as a RuntimeError
            // without saying which key was at fault.
            throw py::type_error(std::string("load_from_dict: \"") + key + "\" must be a number");
        }
    };
    WorldMap::FtmapDictEntry e;
    py::object kind = get("kind");
    // Tested explicitly because the conversion to std::string would also accept bytes. The text
    // itself is not checked here; it is passed on for loadFromDict to interpret.
    if (!py::isinstance<py::str>(kind))
        throw py::type_error("load_from_dict: \"kind\" must be a str");
    e.kind = kind.cast<std::string>();
    // The coordinates are copied as given, still in the ftmap frame with y pointing down.
    // WorldMap's own frame has y up, so these numbers must not be used as table coordinates before
    // loadFromDict has handled them.
    e.startX = number("startX");
    e.startY = number("startY");
    e.endX = number("endX");
    e.endY = number("endY");
    e.widthCm = number("widthCm");
    return e;
}

// Registers the plain value records that the board and simulation bindings take and return. They
// hold no link to a running simulation: editing a Pose2D read from SimWorld.pose moves nothing
// until it is passed to set_pose.
void bindSimRecords(py::module_& m) {
    py::class_<Pose2D>(m, "Pose2D", "Robot pose on the table: x, y in cm, theta in rad.")
        .def(py::init([](float x, float y, float theta) {
                 return Pose2D{x, y, theta};
             }),
             py::arg("x") = 0.0f, py::arg("y") = 0.0f, py::arg("theta") = 0.0f)
        .def_readwrite("x", &Pose2D::x)
        .def_readwrite("y", &Pose2D::y)
        .def_readwrite("theta", &Pose2D::theta)
        .def("__repr__",
             [](const Pose2D& p) { return fmt::format("Pose2D(x={}, y={}, theta={})", p.x, p.y, p.theta); });

    py::class_<Vec2>(m, "Vec2")
        .def(py::init([](float x, float y) {
                 return Vec2{x, y};
             }),
             py::arg("x") = 0.0f, py::arg("y") = 0.0f)
        .def_readwrite("x", &Vec2::x)
        .def_readwrite("y", &Vec2::y)
        .def("__repr__", [](const Vec2& v) { return fmt::format("Vec2(x={}, y={})", v.x, v.y); });

    // A default-constructed record supplies the Python defaults below, so they follow the C++ ones
    // without being written twice. pybind11 turns them into Python objects during registration, so
    // this local may go out of scope afterwards.
    const RobotConfig rc;
    py::class_<RobotConfig>(m, "RobotConfig", "Geometry of the simulated robot.")
        .def(py::init([](float widthCm, float lengthCm, float rcx, float rcy, std::string driveType, float wheelRadiusM,
                         float trackWidthM, float wheelbaseM) {
                 // Assigning by name keeps this constructor correct if the members of RobotConfig
                 // are reordered, which matters since seven of the eight parameters are floats
                 // that could be swapped unnoticed. The values are stored as given, without range
                 // checks.
                 RobotConfig c;
                 c.widthCm = widthCm;
                 c.lengthCm = lengthCm;
                 c.rotationCenterXCm = rcx;
                 c.rotationCenterYCm = rcy;
                 c.driveType = std::move(driveType);
                 c.wheelRadiusM = wheelRadiusM;
                 c.trackWidthM = trackWidthM;
                 c.wheelbaseM = wheelbaseM;
                 return c;
             }),
             py::arg("width_cm") = rc.widthCm, py::arg("length_cm") = rc.lengthCm,
             py::arg("rotation_center_x_cm") = rc.rotationCenterXCm,
             py::arg("rotation_center_y_cm") = rc.rotationCenterYCm, py::arg("drive_type") = rc.driveType,
             py::arg("wheel_radius_m") = rc.wheelRadiusM, py::arg("track_width_m") = rc.trackWidthM,
             py::arg("wheelbase_m") = rc.wheelbaseM)
        .def_readwrite("width_cm", &RobotConfig::widthCm)
        .def_readwrite("length_cm", &RobotConfig::lengthCm)
        .def_readwrite("rotation_center_x_cm", &RobotConfig::rotationCenterXCm)
        .def_readwrite("rotation_center_y_cm", &RobotConfig::rotationCenterYCm)
        .def_readwrite("drive_type", &RobotConfig::driveType)
        .def_readwrite("wheel_radius_m", &RobotConfig::wheelRadiusM)
        .def_readwrite("track_width_m", &RobotConfig::trackWidthM)
        .def_readwrite("wheelbase_m", &RobotConfig::wheelbaseM);

    // Source of the Python defaults for the motor map, in the same way as rc above.
    const SimMotorMap mm;
    // The two array members turn into new Python lists when read. Setting wheel_ports[0] = 3 on a
    // map therefore changes a temporary list only; scripts must assign a complete list, which has
    // to hold exactly four items or the conversion fails with a TypeError.
    py::class_<SimMotorMap>(m, "SimMotorMap",
                            "Which motor port drives which simulated wheel, and the motor model. "
                            "drive_kind 1: four wheels with sideways motion; otherwise differential. "
                            "wheel_ports and wheel_inverted are copied in and out as whole lists.")
        .def(py::init([](std::uint8_t driveKind, std::uint8_t leftPort, std::uint8_t rightPort, bool leftInverted,
                         bool rightInverted, std::array<std::uint8_t, 4> wheelPorts, std::array<bool, 4> wheelInverted,
                         float maxWheelOmega, float motorTau, float ticksToRad, float velocityScale,
                         float viscousDamping, float coulombFriction, float bemfNoiseStd) {
                 // Positional initialisation, so this order must equal the declaration order in
                 // SimMotorMap. The last seven values are all floats and the ports and flags sit
                 // next to their own kind, so a swap would compile and quietly give a wrong motor
                 // model. A new member needs a parameter, a place here, a py::arg and a property.
                 return SimMotorMap{driveKind,     leftPort,       rightPort,       leftInverted, rightInverted,
                                    wheelPorts,    wheelInverted,  maxWheelOmega,   motorTau,     ticksToRad,
                                    velocityScale, viscousDamping, coulombFriction, bemfNoiseStd};
             }),
             py::arg("drive_kind") = mm.driveKind, py::arg("left_port") = mm.leftPort,
             py::arg("right_port") = mm.rightPort, py::arg("left_inverted") = mm.leftInverted,
             py::arg("right_inverted") = mm.rightInverted, py::arg("wheel_ports") = mm.wheelPorts,
             py::arg("wheel_inverted") = mm.wheelInverted, py::arg("max_wheel_omega") = mm.maxWheelOmega,
             py::arg("motor_tau") = mm.motorTau, py::arg("ticks_to_rad") = mm.ticksToRad,
             py::arg("velocity_scale") = mm.velocityScale, py::arg("viscous_damping") = mm.viscousDamping,
             py::arg("coulomb_friction") = mm.coulombFriction, py::arg("bemf_noise_std") = mm.bemfNoiseStd)
        .def_readwrite("drive_kind", &SimMotorMap::driveKind)
        .def_readwrite("left_port", &SimMotorMap::leftPort)
        .def_readwrite("right_port", &SimMotorMap::rightPort)
        .def_readwrite("left_inverted", &SimMotorMap::leftInverted)
        .def_readwrite("right_inverted", &SimMotorMap::rightInverted)
        .def_readwrite("wheel_ports", &SimMotorMap::wheelPorts)
        .def_readwrite("wheel_inverted", &SimMotorMap::wheelInverted)
        .def_readwrite("max_wheel_omega", &SimMotorMap::maxWheelOmega)
        .def_readwrite("motor_tau", &SimMotorMap::motorTau)
        .def_readwrite("ticks_to_rad", &SimMotorMap::ticksToRad)
        .def_readwrite("velocity_scale", &SimMotorMap::velocityScale)
        .def_readwrite("viscous_damping", &SimMotorMap::viscousDamping)
        .def_readwrite("coulomb_friction", &SimMotorMap::coulombFriction)
        .def_readwrite("bemf_noise_std", &SimMotorMap::bemfNoiseStd);

    // Has no constructor, since a sensor is placed through attach_line_sensor or
    // attach_distance_sensor. Scripts see mounts as copies in the result of SimWorld.sensors(),
    // and read-only fields avoid the impression that editing one moves the sensor.
    py::class_<SensorMount>(m, "SensorMount", "Where a simulated sensor sits on the robot (read-only).")
        .def_readonly("name", &SensorMount::name)
        .def_readonly("x_cm", &SensorMount::xCm)
        .def_readonly("y_cm", &SensorMount::yCm)
        .def_readonly("port", &SensorMount::port)
        .def_readonly("heading_rad", &SensorMount::headingRad)
        .def_readonly("max_range_cm", &SensorMount::maxRangeCm);
}

// Goes from the small types to WorldMap, so that the signatures of the map's methods can show
// SegmentKind, MapSegment and SensorOffset by their Python names.
void bindMap(py::module_& m) {
    // Creates the Python exception and a translator for the C++ one, including those thrown by
    // asFtmapError. With RuntimeError as its base, an existing handler for RuntimeError catches it
    // too.
    py::register_exception<FtmapParseError>(m, "FtmapParseError", PyExc_RuntimeError);

    py::enum_<SegmentKind>(m, "SegmentKind").value("Line", SegmentKind::Line).value("Wall", SegmentKind::Wall);

    // Unlike the pose and vector records, a segment has no default values: kind, both end points
    // and the width must be given. The initialiser below is positional and has to follow the
    // member order of MapSegment.
    py::class_<MapSegment>(m, "MapSegment", "A black-tape line or a wall, table frame, cm.")
        .def(py::init([](SegmentKind kind, float x1, float y1, float x2, float y2, float widthCm) {
                 return MapSegment{kind, x1, y1, x2, y2, widthCm};
             }),
             py::arg("kind"), py::arg("x1"), py::arg("y1"), py::arg("x2"), py::arg("y2"), py::arg("width_cm"))
        .def_readwrite("kind", &MapSegment::kind)
        .def_readwrite("x1", &MapSegment::x1)
        .def_readwrite("y1", &MapSegment::y1)
        .def_readwrite("x2", &MapSegment::x2)
        .def_readwrite("y2", &MapSegment::y2)
        .def_readwrite("width_cm", &MapSegment::widthCm)
        .def("__repr__", [](const MapSegment& s) {
            // A tape line from (0.5, 1.5) to (20.5, 1.5) that is 2.5 wide prints as
            // MapSegment(Line, (0.5, 1.5) -> (20.5, 1.5), width_cm=2.5).
            return fmt::format("MapSegment({}, ({}, {}) -> ({}, {}), width_cm={})",
                               s.kind == SegmentKind::Line ? "Line" : "Wall", s.x1, s.y1, s.x2, s.y2, s.widthCm);
        });

    // Describes a sensor independently of where the robot stands. The sensor methods of WorldMap
    // take it together with x, y and heading_rad, so one offset can be tried against many poses.
    py::class_<SensorOffset>(m, "SensorOffset", "A sensor's place relative to a robot pose, cm.")
        .def(py::init([](float forward, float lateral) {
                 return SensorOffset{forward, lateral};
             }),
             py::arg("forward") = 0.0f, py::arg("lateral") = 0.0f)
        .def_readwrite("forward", &SensorOffset::forward)
        .def_readwrite("lateral", &SensorOffset::lateral);

    // The segments property converts between the C++ container and a Python list, copying both
    // ways. Appending to the list read from it does not change the map; scripts take the list,
    // extend it and assign it back. The point queries take table coordinates, while the sensor
    // variants take a robot pose and an offset.
    py::class_<WorldMap>(m, "WorldMap", "The table: size and black-tape lines and walls, in cm (y up).")
        .def(py::init<>())
        .def_readwrite("width_cm", &WorldMap::widthCm)
        .def_readwrite("height_cm", &WorldMap::heightCm)
        .def_readwrite("segments", &WorldMap::segments)
        .def("has_border", &WorldMap::hasBorder)
        .def("lines", &WorldMap::lines)
        .def("walls", &WorldMap::walls)
        .def("is_on_line", &WorldMap::isOnLine, py::arg("x"), py::arg("y"))
        .def("is_on_black_line", &WorldMap::isOnBlackLine, py::arg("x"), py::arg("y"))
        .def("is_on_wall", &WorldMap::isOnWall, py::arg("x"), py::arg("y"))
        .def("distance_to_nearest_line", &WorldMap::distanceToNearestLine, py::arg("x"), py::arg("y"))
        .def("distance_to_nearest_wall", &WorldMap::distanceToNearestWall, py::arg("x"), py::arg("y"))
        .def("sensor_field_position", &WorldMap::sensorFieldPosition, py::arg("x"), py::arg("y"),
             py::arg("heading_rad"), py::arg("offset"))
        .def("sensor_is_on_line", &WorldMap::sensorIsOnLine, py::arg("x"), py::arg("y"), py::arg("heading_rad"),
             py::arg("offset"))
        .def("sensor_is_on_wall", &WorldMap::sensorIsOnWall, py::arg("x"), py::arg("y"), py::arg("heading_rad"),
             py::arg("offset"))
        .def(
            "load_from_dict",
            [](WorldMap& self, float widthCm, float heightCm, const py::sequence& entries) {
                // A str counts as a sequence in Python, so it gets past the parameter type and
                // would then be taken apart character by character, with a confusing complaint
                // about the first one. A single dict passed without a list is not a sequence and
                // is already refused by pybind11.
                if (py::isinstance<py::str>(entries)) {
                    throw py::type_error("load_from_dict: entries must be a list of dicts");
                }
                // The entries are converted in full before the map is touched. If the third of
                // five is bad, dictEntry throws inside the loop, loadFromDict is never reached and
                // the map keeps its previous content.
                std::vector<WorldMap::FtmapDictEntry> converted;
                converted.reserve(entries.size());
                for (const py::handle item : entries)
                    converted.push_back(dictEntry(item));
                self.loadFromDict(widthCm, heightCm, converted);
            },
            py::arg("width_cm"), py::arg("height_cm"), py::arg("entries"),
            "Replace the content with entries in the ftmap frame (y down): dicts with the keys "
            "kind, startX, startY, endX, endY, widthCm.")
        .def(
            "parse_ftmap",
            [](WorldMap& self, const std::string& text) { asFtmapError([&] { self.parseFtmap(text); }); },
            py::arg("text"), "Replace the content with an ftmap document (YAML or JSON text).")
        .def(
            "load_ftmap",
            [](WorldMap& self, const std::filesystem::path& path) { asFtmapError([&] { self.loadFtmap(path); }); },
            py::arg("path"), "Replace the content with the ftmap file at path.")
        .def("__repr__", [](const WorldMap& w) {
            // Reports the number of segments, not the segments themselves, so the text stays short
            // for a large table.
            return fmt::format("WorldMap({} x {} cm, {} segments)", w.widthCm, w.heightCm, w.segments.size());
        });
}

}  // namespace

// Neither half uses types from the other, so their order is free. The board bindings rely on both:
// configure_sim takes a RobotConfig, a SimMotorMap, a WorldMap and a Pose2D, and such a call
// cannot convert its arguments until these are registered.
void bindWorldTypes(py::module_& m) {
    bindSimRecords(m);
    bindMap(m);
}

}  // namespace corvin::hal::python
