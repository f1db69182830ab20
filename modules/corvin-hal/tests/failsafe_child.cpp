// A robot program in miniature for the fail-safe tests: libverdal is loaded at
// start-up, the motors are driven, and the program then ends as asked.
//
//   failsafe_child signal [--drive-like PATH]   waits for a signal
//   failsafe_child exit [--drive-like PATH]     returns from main
//   failsafe_child fork SIGNAL                  forks; the child waits, the parent
//                                               sends it SIGNAL and reports how it ended
//
// --drive-like loads a module built like `drive` (its own fail-safe) the way the
// interpreter loads an extension module. Everything is reported on standard
// output, one line per write, prefixed with the reporting process's id:
//   ready <pid>
//   handler <pid> <file name of the object whose SIGINT handler is installed>
//   driven <pid> <dir:value of channels 0..3>
//   log <pid> <level> <text>                      every HAL log line
//   channels <pid> <dir:value ...>                board channels as each switch-off logs
//   board-destroyed <pid>                         the board is being destroyed
//   child <pid> signaled|exited|hung <number>
#include <dlfcn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "corvin/foundation/types.hpp"
#include "corvin/hal/motor.hpp"
#include "platform/mock/core/mock_platform.hpp"

namespace {

using platform::mock::core::MockPlatform;

void say(const std::string& line) {
    const std::string text = line + "\n";
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(STDOUT_FILENO, text.data() + done, text.size() - done);
        if (n <= 0) {
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

std::string pid() {
    return std::to_string(getpid());
}

std::string channelStates() {
    std::string out;
    for (std::uint8_t ch = 0; ch < 4; ++ch) {
        const auto state = MockPlatform::instance().getMotorState(ch);
        out += " " + std::to_string(static_cast<int>(state.dir)) + ":" + std::to_string(state.value);
    }
    return out;
}

void reportHandler() {
    struct sigaction current {};
    sigaction(SIGINT, nullptr, &current);
    Dl_info info{};
    const void* handler = reinterpret_cast<const void*>(current.sa_handler);
    std::string owner = "none";
    if (dladdr(handler, &info) != 0 && info.dli_fname != nullptr) {
        owner = info.dli_fname;
        owner = owner.substr(owner.find_last_of('/') + 1);
    }
    say("handler " + pid() + " " + owner);
}

// Motors that are never destroyed, as in a script that ends without cleaning
// up: only the fail-safe switches their channels off.
void driveMotors() {
    corvin::foundation::MotorCalibration calibration;
    calibration.ticks_to_rad = 0.004363;
    auto* m0 = new corvin::hal::motor::Motor(0, false, calibration);
    auto* m1 = new corvin::hal::motor::Motor(1, true, calibration);
    auto* m2 = new corvin::hal::motor::Motor(2, false, calibration);
    auto* m3 = new corvin::hal::motor::Motor(3, true, calibration);
    m0->setSpeed(50);
    m1->setSpeed(80);
    m2->setVelocity(40);
    m3->setVelocity(12);
    say("driven " + pid() + channelStates());
}

// Says when the board is destroyed: the board destroys its clock first.
void watchBoardLifetime() {
    struct Marker {
        ~Marker() { say("board-destroyed " + pid()); }
    };
    auto marker = std::make_shared<Marker>();
    MockPlatform::instance().setClockSource([marker] { return MockPlatform::defaultClock(); });
}

// Short sleeps rather than pause(): a sanitizer that defers signal handlers
// until the next library call could otherwise leave the signal waiting forever.
[[noreturn]] void waitForever() {
    for (;;) {
        usleep(1000);
    }
}

int forkAndSignal(int sig) {
    int fds[2];
    if (pipe(fds) != 0) {
        return 2;
    }
    const pid_t child = fork();
    if (child < 0) {
        return 2;
    }
    if (child == 0) {
        close(fds[0]);
        driveMotors();
        const char ready = 'r';
        if (write(fds[1], &ready, 1) != 1) {
            _exit(3);
        }
        waitForever();
    }
    close(fds[1]);
    char ready = 0;
    if (read(fds[0], &ready, 1) != 1) {
        return 2;
    }
    kill(child, sig);
    int status = 0;
    // Up to 5 s: a child that swallowed the signal is reported, not waited for.
    for (int waited = 1; waited <= 5000; ++waited) {
        if (waitpid(child, &status, WNOHANG) == child) {
            if (WIFSIGNALED(status)) {
                say("child " + std::to_string(child) + " signaled " + std::to_string(WTERMSIG(status)));
            } else {
                say("child " + std::to_string(child) + " exited " + std::to_string(WEXITSTATUS(status)));
            }
            return 0;
        }
        usleep(1000);
        if (waited % 500 == 0) {
            kill(child, sig);  // see ChildProgram::finish in the test
        }
    }
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    say("child " + std::to_string(child) + " hung 0");
    return 0;
}

}  // namespace

// Every HAL log line comes here instead of the foundation's sink (this
// definition takes precedence for the libraries the program loads), so a
// switch-off can be reported together with the channels it left behind.
namespace logging {
void log(int level, const char* /*source*/, std::string_view text) {
    if (text == "Mock Motor disableAll executed") {
        say("channels " + pid() + channelStates());
    }
    say("log " + pid() + " " + std::to_string(level) + " " + std::string(text));
}
bool try_log(int level, const char* source, std::string_view text, std::chrono::milliseconds /*patience*/) {
    log(level, source, text);
    return true;
}
}  // namespace logging

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s signal|exit|fork [...]\n", argv[0]);
        return 2;
    }
    const std::string mode = argv[1];
    if (mode == "fork") {
        return argc > 2 ? forkAndSignal(std::atoi(argv[2])) : 2;
    }
    if (argc > 3 && std::strcmp(argv[2], "--drive-like") == 0) {
        if (dlopen(argv[3], RTLD_NOW | RTLD_LOCAL) == nullptr) {
            std::fprintf(stderr, "%s\n", dlerror());
            return 2;
        }
    }
    reportHandler();
    driveMotors();
    if (mode == "signal") {
        say("ready " + pid());
        waitForever();
    }
    if (mode == "exit") {
        watchBoardLifetime();
        say("ready " + pid());
        return 0;
    }
    return 2;
}
