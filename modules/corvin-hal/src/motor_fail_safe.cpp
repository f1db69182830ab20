// The motor fail-safe of the shared object that compiles this file.
//
// Each copy is private (internal linkage, hidden queries): libverdal and the drive
// module each carry one, with their own once-flag, watchdog and exit work. The
// signal handler only records the signal; the watchdog does the switch-off, which
// takes locks and logs and so cannot run in signal context.
#include "corvin/hal/detail/motor_fail_safe.hpp"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>

#include "corvin/hal/motor.hpp"

namespace corvin::hal::motor {

namespace {

static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs a lock-free int");

std::atomic<int> pendingSignal{0};
std::atomic<bool> disabledOnce{false};

void switchOffOnce() {
    bool expected = false;
    if (disabledOnce.compare_exchange_strong(expected, true)) {
        Motor::disableAll();
    }
}

void onSignal(int sig) {
    pendingSignal.store(sig);
}

void exitHook() {
    switchOffOnce();
}

void sleepOneInterval() {
    timespec request{0, 5'000'000};
    timespec remaining{};
    while (nanosleep(&request, &remaining) == -1 && errno == EINTR) {
        request = remaining;
    }
}

class MotorFailSafe {
public:
    MotorFailSafe() {
        // This object's copy of the motor registry is constructed (or found built)
        // before the fail-safe, as every user of the registry does.
        static_cast<void>(&Motor::registry_);
        failsafe::beforeArming();
        std::atexit(exitHook);
        std::signal(SIGINT, onSignal);
        std::signal(SIGTERM, onSignal);
        // A forked child inherits the handler but no thread: give it its own
        // watchdog, or its signals would be recorded and never acted on.
        pthread_atfork(nullptr, nullptr, afterForkInChild);
        startWatchdog();
    }

    ~MotorFailSafe() {
        running.store(false);
        if (watchingHere()) {
            pthread_join(watchdog, nullptr);
        }
        switchOffOnce();
    }

    MotorFailSafe(const MotorFailSafe&) = delete;
    MotorFailSafe& operator=(const MotorFailSafe&) = delete;

    bool isWatching() const { return running.load() && watchingHere(); }

private:
    static void afterForkInChild();
    static void* watch(void* self);

    bool watchingHere() const { return hasWatchdog && watchdogPid == getpid(); }

    void startWatchdog() {
        hasWatchdog = pthread_create(&watchdog, nullptr, &MotorFailSafe::watch, this) == 0;
        watchdogPid = getpid();
        if (!hasWatchdog) {
            // Nobody would act on a recorded signal: let the signals end the
            // process as they did before rather than swallow them.
            std::signal(SIGINT, SIG_DFL);
            std::signal(SIGTERM, SIG_DFL);
        }
    }

    std::atomic<bool> running{true};
    pthread_t watchdog{};
    bool hasWatchdog = false;
    pid_t watchdogPid = 0;
};

MotorFailSafe failSafe;

void MotorFailSafe::afterForkInChild() {
    // A signal recorded just before the fork was meant for the parent.
    pendingSignal.store(0);
    failSafe.hasWatchdog = false;
    if (failSafe.running.load()) {
        failSafe.startWatchdog();
    }
}

void* MotorFailSafe::watch(void* self) {
    auto* safe = static_cast<MotorFailSafe*>(self);
    while (safe->running.load()) {
        const int sig = pendingSignal.load();
        if (sig != 0) {
            switchOffOnce();
            std::signal(sig, SIG_DFL);
            sigset_t only;
            sigemptyset(&only);
            sigaddset(&only, sig);
            pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
            std::raise(sig);
            return nullptr;
        }
        sleepOneInterval();
    }
    return nullptr;
}

}  // namespace

namespace failsafe {

bool hasSwitchedOff() noexcept {
    return disabledOnce.load();
}

bool isWatching() noexcept {
    return failSafe.isWatching();
}

}  // namespace failsafe

}  // namespace corvin::hal::motor
