// A Python callable as the board's clock source; the contract is in python_clock.hpp.

#include "python_clock.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace py = pybind11;

using platform::mock::core::MockPlatform;

namespace corvin::hal::python {

namespace {

thread_local bool insideClockSource = false;

// Set once the interpreter has begun to shut down; from then on no Python clock
// is called or released.
std::atomic<bool> interpreterClosing{false};

bool interpreterUsable() {
    if (interpreterClosing.load(std::memory_order_acquire) || !Py_IsInitialized())
        return false;
#if PY_VERSION_HEX >= 0x030D0000
    return !Py_IsFinalizing();
#else
    return !_Py_IsFinalizing();
#endif
}

// Releasing a callable may run Python code (a __del__) that lets other threads
// run; the count stays up until that code has returned, so that the interpreter
// does not begin to shut down underneath it.
std::atomic<int> unreleasedPythonClocks{0};

// The Python callable behind a board clock, shared by the copies that
// std::function makes.
struct PythonCallable {
    PyObject* fn;
    std::atomic<double> last{0.0};

    explicit PythonCallable(py::object callable) : fn(callable.release().ptr()) { ++unreleasedPythonClocks; }
    PythonCallable(const PythonCallable&) = delete;
    PythonCallable& operator=(const PythonCallable&) = delete;
    ~PythonCallable() {
        if (interpreterUsable()) {
            py::gil_scoped_acquire gil;
            Py_DECREF(fn);
        }
        --unreleasedPythonClocks;
    }
};

class PythonClock {
public:
    explicit PythonClock(py::object callable) : state_(std::make_shared<PythonCallable>(std::move(callable))) {}

    double operator()() const {
        // Once Python is shutting down time stands still, so nothing steps.
        if (!interpreterUsable())
            return state_->last.load();
        py::gil_scoped_acquire gil;
        struct Mark {
            Mark() { insideClockSource = true; }
            ~Mark() { insideClockSource = false; }
        } mark;
        py::object result = py::reinterpret_borrow<py::object>(state_->fn)();
        double seconds = 0.0;
        try {
            seconds = result.cast<double>();
        } catch (const py::cast_error&) {
            throw py::type_error("clock source must return a number of seconds, not " +
                                 std::string(py::str(py::type::of(result).attr("__name__"))));
        }
        state_->last.store(seconds);
        return seconds;
    }

private:
    std::shared_ptr<PythonCallable> state_;
};

}  // namespace

MockPlatform::ClockSource pythonClock(py::object callable) {
    return PythonClock(std::move(callable));
}

NotFromClock::NotFromClock() {
    if (insideClockSource)
        throw std::runtime_error("the board cannot be used from inside its clock source");
}

void releaseClockAtExit() {
    // Any Python clock goes now, while the interpreter can still release it. A
    // daemon thread may be inside that clock, waiting for the interpreter lock:
    // let it finish, so that its reference is released while Python still runs.
    {
        py::gil_scoped_release unlocked;
        MockPlatform::instance().setClockSource({});
        // A thread still inside that clock holds it until its call returns, and
        // then releases it; a clock that never returns must not keep the process
        // from ending.
        for (int waited_ms = 0; unreleasedPythonClocks.load() > 0 && waited_ms < 2000; ++waited_ms) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    interpreterClosing.store(true, std::memory_order_release);
}

}  // namespace corvin::hal::python
