// Python face of the foundation layer: the value records, the speed-mode switch,
// the log threshold and log capture.

#include <fmt/format.h>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "corvin/foundation/logging.hpp"
#include "corvin/foundation/pid_controller.hpp"
#include "corvin/foundation/speed_mode.hpp"
#include "corvin/foundation/types.hpp"
#include "corvin/python/uninitialised_objects.hpp"

namespace py = pybind11;
using namespace corvin::foundation;

namespace {

// Python callers unpack these records by position, so the order level, source, text is part of the
// interface: Record{2, "drive", "ready"} becomes (2, "drive", "ready").
py::tuple recordTuple(const logging::Record& r) {
    return py::make_tuple(r.level, r.source, r.text);
}

// Builds a fresh list, empty for no records, so edits made in Python never reach the log's own
// store. Its callers pass vectors that stop_capture() and captured() return by value, so the log
// mutex is already released while Python objects are created here.
py::list recordList(const std::vector<logging::Record>& records) {
    py::list out;
    for (const auto& r : records)
        out.append(recordTuple(r));
    return out;
}

// Shared by PidGains.__repr__ and by the nested gains in MotorCalibration.__repr__, so both print
// alike. The labels are the constructor's keyword names: finite gains such as PidGains(kp=0.5,
// ki=0.1, kd=0.25) can be pasted back as a call.
std::string gainsRepr(const PidGains& g) {
    return fmt::format("PidGains(kp={}, ki={}, kd={})", g.kp, g.ki, g.kd);
}

}  // namespace

// Runs at import and registers the classes before the functions. The call to
// refuseUninitialisedObjects() has to stay last, because it only hooks classes that are registered
// by then; a class bound after it would not get the TypeError for objects whose __init__ never
// ran.
PYBIND11_MODULE(foundation, m) {
    m.doc() = "Foundation layer: value records, speed mode and logging";

    py::class_<PidGains>(m, "PidGains")
        .def(py::init([](double kp, double ki, double kd) {
                 // Aggregate initialisation goes by position. The fields are all doubles, so
                 // reordering them in types.hpp without reordering this list would still compile
                 // and silently swap gains; the same holds for the other records below.
                 return PidGains{kp, ki, kd};
             }),
             py::arg("kp") = 0.0, py::arg("ki") = 0.0, py::arg("kd") = 0.0)
        .def_readwrite("kp", &PidGains::kp)
        .def_readwrite("ki", &PidGains::ki)
        .def_readwrite("kd", &PidGains::kd)
        .def("__repr__", &gainsRepr);

    py::class_<Feedforward>(m, "Feedforward")
        .def(py::init([](double kS, double kV, double kA) {
                 return Feedforward{kS, kV, kA};
             }),
             py::arg("kS") = 0.0, py::arg("kV") = 0.0, py::arg("kA") = 0.0)
        .def_readwrite("kS", &Feedforward::kS)
        .def_readwrite("kV", &Feedforward::kV)
        .def_readwrite("kA", &Feedforward::kA)
        .def("__repr__",
             [](const Feedforward& f) { return fmt::format("Feedforward(kS={}, kV={}, kA={})", f.kS, f.kV, f.kA); });

    py::class_<ChassisVelocity>(m, "ChassisVelocity")
        .def(py::init([](double vx, double vy, double wz) {
                 return ChassisVelocity{vx, vy, wz};
             }),
             py::arg("vx") = 0.0, py::arg("vy") = 0.0, py::arg("wz") = 0.0)
        .def_readwrite("vx", &ChassisVelocity::vx)
        .def_readwrite("vy", &ChassisVelocity::vy)
        .def_readwrite("wz", &ChassisVelocity::wz)
        .def("__repr__", [](const ChassisVelocity& v) {
            return fmt::format("ChassisVelocity(vx={}, vy={}, wz={})", v.vx, v.vy, v.wz);
        });

    // PidGains is bound before this class, so the generated signature can show its Python name for
    // pid_gains.
    py::class_<MotorCalibration>(m, "MotorCalibration")
        .def(py::init([](double ticks_to_rad, double vel_lpf_alpha, double bemf_offset,
                         std::optional<PidGains> pid_gains, double static_friction_pct) {
                 // pid_gains arrives as None or a PidGains through the optional caster of
                 // pybind11/stl.h. The gains are copied into the record, so changing the Python
                 // object that was passed in has no effect on it afterwards.
                 return MotorCalibration{ticks_to_rad, vel_lpf_alpha, bemf_offset, pid_gains, static_friction_pct};
             }),
             py::arg("ticks_to_rad") = 0.0, py::arg("vel_lpf_alpha") = 0.0, py::arg("bemf_offset") = 0.0,
             py::arg("pid_gains") = py::none(), py::arg("static_friction_pct") = 0.0)
        .def_readwrite("ticks_to_rad", &MotorCalibration::ticks_to_rad)
        .def_readwrite("vel_lpf_alpha", &MotorCalibration::vel_lpf_alpha)
        .def_readwrite("bemf_offset", &MotorCalibration::bemf_offset)
        .def_readwrite("pid_gains", &MotorCalibration::pid_gains)
        .def_readwrite("static_friction_pct", &MotorCalibration::static_friction_pct)
        .def("__repr__", [](const MotorCalibration& c) {
            // Unset gains print as None, which the constructor accepts for pid_gains as well.
            return fmt::format(
                "MotorCalibration(ticks_to_rad={}, vel_lpf_alpha={}, bemf_offset={}, pid_gains={}, "
                "static_friction_pct={})",
                c.ticks_to_rad, c.vel_lpf_alpha, c.bemf_offset,
                c.pid_gains ? gainsRepr(*c.pid_gains) : std::string("None"), c.static_friction_pct);
        });

    // The zero defaults are not neutral for a controller: output_min = output_max = 0 clamps every
    // output to 0, and integral_limit = 0 pins the integral at 0. PidConfig(kp=1.0) alone
    // therefore yields a controller that returns 0 for every error.
    py::class_<PidConfig>(m, "PidConfig")
        .def(py::init([](double kp, double ki, double kd, double integral_limit, double tolerance,
                         double derivative_filter, double output_min, double output_max) {
                 return PidConfig{kp, ki, kd, integral_limit, tolerance, derivative_filter, output_min, output_max};
             }),
             py::arg("kp") = 0.0, py::arg("ki") = 0.0, py::arg("kd") = 0.0, py::arg("integral_limit") = 0.0,
             py::arg("tolerance") = 0.0, py::arg("derivative_filter") = 0.0, py::arg("output_min") = 0.0,
             py::arg("output_max") = 0.0)
        .def_readwrite("kp", &PidConfig::kp)
        .def_readwrite("ki", &PidConfig::ki)
        .def_readwrite("kd", &PidConfig::kd)
        .def_readwrite("integral_limit", &PidConfig::integral_limit)
        .def_readwrite("tolerance", &PidConfig::tolerance)
        .def_readwrite("derivative_filter", &PidConfig::derivative_filter)
        .def_readwrite("output_min", &PidConfig::output_min)
        .def_readwrite("output_max", &PidConfig::output_max)
        .def("__repr__", [](const PidConfig& c) {
            return fmt::format(
                "PidConfig(kp={}, ki={}, kd={}, integral_limit={}, tolerance={}, derivative_filter={}, "
                "output_min={}, output_max={})",
                c.kp, c.ki, c.kd, c.integral_limit, c.tolerance, c.derivative_filter, c.output_min, c.output_max);
        });

    // The controller keeps its own copy of the config, so editing the PidConfig afterwards changes
    // nothing; new gains need a new controller.
    py::class_<PidController>(m, "PidController")
        .def(py::init<const PidConfig&>(), py::arg("config"))
        .def("update", &PidController::update, py::arg("error"), py::arg("dt"))
        .def("reset", &PidController::reset)
        .def("at_setpoint", &PidController::atSetpoint);

    // Deriving from RuntimeError lets Python code catch either type. pybind11 tries the newest
    // translator first, so this one is reached before the built-in mapping of std::runtime_error
    // to a plain RuntimeError.
    py::register_exception<BemfUnavailableError>(m, "BemfUnavailableError", PyExc_RuntimeError);

    // Takes effect at the next assertBemfAvailable() call; an operation that has already passed
    // its check is not interrupted.
    m.def(
        "set_speed_mode", [](bool on) { SpeedModeContext::instance().setSpeedModeEnabled(on); }, py::arg("enabled"),
        "Turn the process-wide speed mode on or off.");
    m.def("is_speed_mode_enabled", [] { return SpeedModeContext::instance().isSpeedModeEnabled(); });

    // The threshold gates only the standard-error lines. With a threshold of 3, a level 2 call
    // writes nothing but is still recorded while a capture runs.
    m.def("set_log_threshold", &logging::set_threshold, py::arg("level"),
          "Lines at or above this level are written to standard error (default 2).");
    m.def("log_threshold", &logging::threshold);
    m.def(
        "log",
        [](int level, const std::string& source, const std::string& text) {
            // Skips the log mutex when the call would be neither written nor recorded. log() tests
            // both conditions again under the lock, so a change in between is still honoured.
            if (logging::is_enabled_for(level, source.c_str()))
                logging::log(level, source.c_str(), text);
        },
        py::arg("level"), py::arg("source"), py::arg("text"));
    m.def("start_log_capture", &logging::start_capture, "Record every log call as a (level, source, text) tuple.");
    // Switching off and taking the records happen under one lock, and the store is left empty: a
    // second stop without a new start returns an empty list.
    m.def(
        "stop_log_capture", [] { return recordList(logging::stop_capture()); },
        "Stop recording and return the recorded (level, source, text) tuples.");
    // Returns a copy and leaves the capture running, so a later call returns the same records
    // again plus any new ones.
    m.def("captured_logs", [] { return recordList(logging::captured()); });
    corvin::python::refuseUninitialisedObjects();
}
