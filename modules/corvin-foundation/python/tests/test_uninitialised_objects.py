# Objects of a bound class whose __init__ never ran (made by Cls.__new__(Cls), or a
# Python subclass whose __init__ skips the base's) hold no native object. Using one,
# in any module, as self, as an argument, inside a list argument or as the value a
# Python override returns raises TypeError; it never reaches native code.
#
# The classes and their functions are found by introspection, so that a class or a
# function added later is covered without touching this file.
import importlib
import re
import types

import pytest

hal = pytest.importorskip("hal")

MODULE_NAMES = ["foundation", "hal", "kinematics", "drive", "motion", "optoline", "cam"]
MODULES = []
for _name in MODULE_NAMES:
    try:
        MODULES.append(importlib.import_module(_name))
    except ImportError:  # a module that is not built is not checked
        pass

NEVER_INITIALISED = "was never initialised"


def refusal(class_name):
    """The start of the error for an uninitialised object where class_name was expected."""
    return "^cannot use this %s object: it %s" % (re.escape(class_name), NEVER_INITIALISED)


# Functions through which pybind11 initialises an object: allowed on one that
# never was.
INITIALISERS = {"__init__", "__new__", "__setstate__"}


def is_bound_class(obj):
    return isinstance(obj, type) and type(obj).__name__ == "pybind11_type"


def bound_classes():
    """Every bound class of the modules: at their top level, in submodules and
    nested in other classes."""
    found = {}

    def walk(namespace, prefix):
        for name in dir(namespace):
            obj = getattr(namespace, name, None)
            if is_bound_class(obj) and obj not in found:
                found[obj] = None
                walk(obj, prefix)
            elif isinstance(obj, types.ModuleType) and obj.__name__.startswith(prefix + "."):
                walk(obj, obj.__name__)

    for module in MODULES:
        walk(module, module.__name__)
    return sorted(found, key=lambda cls: cls.__module__ + "." + cls.__qualname__)


CLASSES = bound_classes()
CLASS_BY_NAME = {cls.__module__ + "." + cls.__qualname__: cls for cls in CLASSES}


def class_id(cls):
    return cls.__module__ + "." + cls.__qualname__


def native_function(attr):
    """The function that pybind11 built (a builtin whose self is its record
    capsule) behind a class or module attribute, or None."""
    if type(attr).__name__ == "instancemethod" or isinstance(attr, staticmethod):
        attr = attr.__func__
    if type(attr).__name__ == "builtin_function_or_method" and type(attr.__self__).__name__ == "PyCapsule":
        return attr
    return None


def never_initialised(cls, how):
    if how == "new":
        return cls.__new__(cls)
    # A Python subclass whose __init__ does not call the base class's.
    subclass = type("Skipping" + cls.__name__, (cls,), {"__init__": lambda self: None})
    return subclass.__new__(subclass)


def make_subclass_or_skip(cls):
    try:
        return type("Skipping" + cls.__name__, (cls,), {"__init__": lambda self: None})
    except TypeError:  # a final class
        pytest.skip(class_id(cls) + " cannot be subclassed")


def converts_self(function):
    """False for a function whose self is a plain Python object (pybind11's enum
    operators): it reaches the native value only through other functions."""
    return any(bound_class_in(parameters[0][1])[0] is not None for parameters in signatures(function) if parameters)


def self_functions(cls):
    """(name, function, arity) for every native function that takes an instance of
    cls as self: methods, operators and property accessors, inherited ones
    included, as attribute lookup finds them. arity counts the other arguments
    where it is fixed (None: any)."""
    seen = set()
    for klass in cls.__mro__:
        if not is_bound_class(klass) or klass.__name__ == "pybind11_object":
            continue
        for name, attr in vars(klass).items():
            if name in seen or name in INITIALISERS:
                continue
            seen.add(name)
            if type(attr).__name__ == "instancemethod" and native_function(attr):
                functions = [(name, native_function(attr), None)]
            elif isinstance(attr, property) and type(attr).__name__ != "pybind11_static_property":
                # (A static property's accessors take the class, not an instance.)
                accessors = ((attr.fget, " (get)", 0), (attr.fset, " (set)", 1))
                functions = [(name + suffix, native_function(f), arity) for f, suffix, arity in accessors]
            else:
                continue
            for function_name, function, arity in functions:
                if function is not None and converts_self(function):
                    yield function_name, function, arity


def call_with_self(function, obj, fixed_arity):
    """Calls function with obj as self and dummy arguments, trying each argument
    count until one matches an overload; returns the exception raised."""
    arities = [fixed_arity] if fixed_arity is not None else range(0, 12)
    error = None
    for arity in arities:
        try:
            function(obj, *([0] * arity))
        except TypeError as e:
            error = e
            if "incompatible function arguments" not in str(e):
                return e
        except Exception as e:  # noqa: BLE001 - reported by the caller
            return e
        else:
            return None
    return error


@pytest.mark.parametrize("how", ["new", "subclass"])
@pytest.mark.parametrize("cls", CLASSES, ids=class_id)
def test_every_function_refuses_it_as_self(cls, how):
    if how == "subclass":
        make_subclass_or_skip(cls)
    obj = never_initialised(cls, how)
    functions = list(self_functions(cls))
    if not functions:
        pytest.skip(class_id(cls) + " has no method (its functions are static)")
    wrong = []
    for name, function, arity in functions:
        error = call_with_self(function, obj, arity)
        if not isinstance(error, TypeError) or NEVER_INITIALISED not in str(error):
            wrong.append("%s: %r" % (name, error))
    assert wrong == []


@pytest.mark.parametrize("cls", CLASSES, ids=class_id)
def test_a_subclass_init_that_skips_the_base_is_refused(cls):
    """Also when that __init__ uses self before it returns."""
    make_subclass_or_skip(cls)
    functions = list(self_functions(cls))
    errors = []

    def use_self(self):
        if functions:
            _, function, arity = functions[0]
            errors.append(call_with_self(function, self, arity))

    subclass = type("Eager" + cls.__name__, (cls,), {"__init__": use_self})
    with pytest.raises(TypeError, match=r"__init__\(\) must be called when overriding __init__"):
        subclass()
    assert all(isinstance(e, TypeError) and NEVER_INITIALISED in str(e) for e in errors)


# ---------------------------------------------------------------- arguments


def split_parameters(text):
    """Splits a pybind11 parameter list at its top-level commas."""
    parts, depth, start = [], 0, 0
    for i, ch in enumerate(text):
        if ch in "([<{":
            depth += 1
        elif ch in ")]>}":
            depth -= 1
        elif ch == "," and depth == 0:
            parts.append(text[start:i].strip())
            start = i + 1
    if text[start:].strip():
        parts.append(text[start:].strip())
    return parts


SIGNATURE = re.compile(r"^(?:\d+\. )?\w*\((.*)\) -> ")
PARAMETER = re.compile(r"^\*{0,2}(\w+)(?:: ([^=]+?))?(?: = .*)?$")


def signatures(function):
    """[(name, type text, has default)] for each overload of a native function."""
    result = []
    for line in (function.__doc__ or "").splitlines():
        match = SIGNATURE.match(line)
        if not match or match.group(1) == "*args, **kwargs":
            continue
        parameters = []
        for part in split_parameters(match.group(1)):
            m = PARAMETER.match(part)
            parameters.append((m.group(1), (m.group(2) or "object").strip(), " = " in part))
        result.append(parameters)
    return result


def bound_class_in(type_text):
    """(class, wrap) when the parameter type names a bound class, directly, as
    Optional[...] or as List[...]; wrap puts an object where the type wants it."""
    for pattern, wrap in ((r"^(?:Optional\[)?([\w.:]+)\]?$", lambda o: o), (r"^List\[([\w.:]+)\]$", lambda o: [o])):
        m = re.match(pattern, type_text)
        if m and m.group(1) in CLASS_BY_NAME:
            return CLASS_BY_NAME[m.group(1)], wrap
        if m and "::" in m.group(1):
            # A class registered after the function was defined is named by its C++ name.
            named = [cls for cls in CLASSES if cls.__name__ == m.group(1).rsplit("::", 1)[-1]]
            if len(named) == 1:
                return named[0], wrap
    return None, None


def argument_cases():
    """(function id, kind, owner, function, parameters, slot) for every parameter
    of a native function whose type is a bound class: constructors, methods,
    static and module functions, property setters."""
    cases = []

    def add(function_id, kind, owner, function):
        for overload, parameters in enumerate(signatures(function)):
            for slot, (name, type_text, _) in enumerate(parameters):
                if name == "self":
                    continue
                if bound_class_in(type_text)[0] is not None:
                    cases.append(("%s[%d].%s" % (function_id, overload, name), kind, owner, function, parameters, slot))

    for module in MODULES:
        for name, attr in vars(module).items():
            if native_function(attr):
                add(module.__name__ + "." + name, "function", None, attr)
    for cls in CLASSES:
        for name, attr in vars(cls).items():
            if isinstance(attr, staticmethod) and native_function(attr):
                add(class_id(cls) + "." + name, "function", cls, native_function(attr))
            elif native_function(attr):
                add(class_id(cls) + "." + name, "constructor" if name == "__init__" else "method", cls, native_function(attr))
            elif isinstance(attr, property) and native_function(attr.fset):
                add(class_id(cls) + "." + name, "method", cls, native_function(attr.fset))
    return cases


ARGUMENT_CASES = argument_cases()


def plain_value(type_text):
    return {"float": 0.5, "int": 0, "bool": False, "str": ""}.get(type_text, 0)


@pytest.fixture
def samples(make_robot):
    """samples(cls) -> a working instance of cls: one of a robot's parts, or one
    built by cls's constructor from samples of its parameters."""
    robot = make_robot()
    parts = [robot.board, robot.sim, robot.kinematics, robot.motors[0], robot.imu, robot.odometry]
    drive = pytest.importorskip("drive")
    parts.append(drive.Drive(robot.kinematics, drive.ChassisVelocityControlConfig(), robot.imu))

    def sample(cls, depth=0):
        for part in parts:
            if isinstance(part, cls):
                return part
        init = native_function(vars(cls).get("__init__"))
        for parameters in signatures(init) if init is not None and depth < 4 else []:
            arguments = []
            for name, type_text, has_default in parameters[1:]:
                if has_default:
                    break
                argument_class, wrap = bound_class_in(type_text)
                arguments.append(wrap(sample(argument_class, depth + 1)) if argument_class else plain_value(type_text))
            try:
                return cls(*arguments)
            except (TypeError, ValueError):
                continue
        pytest.fail("no working %s to call with: add one to the samples fixture" % class_id(cls))

    return sample


@pytest.mark.parametrize("how", ["new", "subclass"])
@pytest.mark.parametrize(
    "function_id, kind, owner, function, parameters, slot", ARGUMENT_CASES, ids=[case[0] for case in ARGUMENT_CASES]
)
def test_every_parameter_of_a_bound_class_refuses_it(samples, function_id, kind, owner, function, parameters, slot, how):
    cls, wrap = bound_class_in(parameters[slot][1])
    if how == "subclass":
        make_subclass_or_skip(cls)
    arguments = []
    for i, (name, type_text, has_default) in enumerate(parameters):
        if i == slot:
            arguments.append(wrap(never_initialised(cls, how)))
        elif i > slot and has_default:
            break
        elif name == "self":
            arguments.append(None if kind == "constructor" else samples(owner))
        else:
            # Arguments before the slot are converted first and must be good ones;
            # those after it are never reached.
            argument_class, argument_wrap = bound_class_in(type_text)
            arguments.append(
                argument_wrap(samples(argument_class)) if i < slot and argument_class else plain_value(type_text)
            )
    with pytest.raises(TypeError, match=NEVER_INITIALISED):
        if kind == "constructor":
            owner(*arguments[1:])
        else:
            function(*arguments)


def test_argument_cases_were_found():
    # The motions' odometry, a shared motor, and a list of segments are among them.
    ids = {case[0] for case in ARGUMENT_CASES}
    assert {"motion.LinearMotion.__init__[0].odometry", "kinematics.DifferentialKinematics.__init__[0].left"} <= ids
    assert "hal.WorldMap.segments[0].arg0" in ids


# ---------------------------------------------------------------- where a user meets it


def test_the_reported_cases_raise_instead_of_crashing(diff_robot):
    motion = pytest.importorskip("motion")
    drive = pytest.importorskip("drive")
    with pytest.raises(TypeError, match=NEVER_INITIALISED):
        hal.Motor.__new__(hal.Motor).set_speed(50)

    chassis = drive.Drive(diff_robot.kinematics, drive.ChassisVelocityControlConfig(), diff_robot.imu)
    odometry = hal.IOdometry.__new__(hal.IOdometry)
    with pytest.raises(TypeError, match=refusal("hal.IOdometry")):
        motion.LinearMotion(chassis, odometry, motion.UnifiedMotionPidConfig(), motion.LinearMotionConfig())


def test_the_odometry_factory_refuses_it(board):
    kinematics = pytest.importorskip("kinematics")
    never = kinematics.DifferentialKinematics.__new__(kinematics.DifferentialKinematics)
    with pytest.raises(TypeError, match=refusal("kinematics.DifferentialKinematics")):
        hal.Platform.create_odometry(never)


def test_a_sensor_list_with_one_refuses_it(board, workdir):
    optoline = pytest.importorskip("optoline")
    sensors = [optoline.IRSensor(0), optoline.IRSensor.__new__(optoline.IRSensor)]
    for call in (
        lambda: optoline.IRSensorCalibration.calibrateSensors(sensors, 0.01),
        lambda: optoline.IRSensorCalibration.collectValues(sensors, 0.01),
    ):
        with pytest.raises(TypeError, match=refusal("optoline.IRSensor")):
            call()
    assert list(workdir.iterdir()) == []


def test_a_python_override_that_returns_one_is_refused(diff_robot, recording_kinematics):
    kinematics = pytest.importorskip("kinematics")
    drive = pytest.importorskip("drive")
    foundation = pytest.importorskip("foundation")
    inner = diff_robot.kinematics

    class Returning(recording_kinematics):
        def estimate_state(self):
            return foundation.ChassisVelocity.__new__(foundation.ChassisVelocity)

        def apply_command(self, command, dt):
            return kinematics.CommandResult.__new__(kinematics.CommandResult)

        def get_motors(self):
            return [hal.Motor.__new__(hal.Motor)]

    returning = Returning(inner)
    chassis = drive.Drive(returning, drive.ChassisVelocityControlConfig(), diff_robot.imu)
    for call in (chassis.estimate_state, lambda: chassis.update(0.01), chassis.get_motors):
        with pytest.raises(TypeError, match=NEVER_INITIALISED):
            call()
