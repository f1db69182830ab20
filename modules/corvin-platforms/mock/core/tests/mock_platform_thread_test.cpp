// Many threads on the one board at once. Run under ThreadSanitizer (label tsan)
// to catch data races; the checks below catch torn or out-of-range values.

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <future>
#include <latch>
#include <thread>
#include <utility>
#include <vector>

#include "board_fixture.hpp"
#include "corvin/hal/platform.hpp"
#include "seccomp_filter.hpp"

namespace {

using namespace board_test;
using corvin::hal::platform::Platform;
using corvin::sim::Pose2D;
using corvin::sim::SimWorld;

constexpr int kRounds = 2000;
constexpr float kPi = 3.1415927f;

// `threads` threads add 1 to a counter `increments` times each, every addition under
// `mutex`; now and then one holds it long enough for the others to give up spinning and
// sleep. Returns the counter.
long countUnderContention(platform::mock::core::BoardMutex& mutex, int threads, int increments) {
    long counter = 0;  // guarded by `mutex` only
    std::latch go(threads);
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t) {
        running.emplace_back([&, t] {
            go.arrive_and_wait();
            for (int i = 0; i < increments; ++i) {
                std::lock_guard<platform::mock::core::BoardMutex> lock(mutex);
                ++counter;
                if (i % 1000 == t) {
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                }
            }
        });
    }
    for (auto& thread : running) {
        thread.join();
    }
    return counter;
}

TEST(BoardMutex, ExcludesEveryOtherThreadAndWakesTheOnesThatSleep) {
    platform::mock::core::BoardMutex mutex;
    constexpr int kThreads = 6;
    constexpr int kIncrements = 20000;
    EXPECT_EQ(countUnderContention(mutex, kThreads, kIncrements), static_cast<long>(kThreads) * kIncrements);
    ASSERT_TRUE(mutex.try_lock());
    EXPECT_FALSE(std::async(std::launch::async, [&] { return mutex.try_lock(); }).get());
    mutex.unlock();
    EXPECT_TRUE(std::async(std::launch::async, [&] {
                    const bool taken = mutex.try_lock();
                    if (taken) {
                        mutex.unlock();
                    }
                    return taken;
                }).get());
}

TEST(BoardMutex, ExcludesAndWakesInAForkedChildAndWhereTheProcessBarrierIsRefused) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer does not start threads after a multi-threaded fork";
#else
    // A sleeper makes the process pass a barrier before it sleeps; a forked child
    // (a process of its own) and a sandbox or kernel that refuses the barrier take
    // other paths (registering anew; looking again every few milliseconds). Each runs
    // in a child process made for it, whose threads also drive the board; a hang ends
    // it by its alarm.
    struct Case {
        const char* what;
        int refusal;  // errno of the refused barrier calls; 0: not refused
    };
    for (const Case c :
         {Case{"forked child", 0}, Case{"barrier refused, EPERM", EPERM}, Case{"barrier refused, ENOSYS", ENOSYS}}) {
        const pid_t child = fork();
        ASSERT_NE(child, -1);
        if (child == 0) {
            alarm(60);
            if (c.refusal != 0 && !corvin::test::refuseSyscall(SYS_membarrier, c.refusal)) {
                _exit(2);
            }
            platform::mock::core::BoardMutex mutex;
            constexpr int kThreads = 4;
            constexpr int kIncrements = 5000;
            if (countUnderContention(mutex, kThreads, kIncrements) != static_cast<long>(kThreads) * kIncrements) {
                _exit(3);
            }
            // The board afresh: its mutexes under the same contention.
            MockPlatform& board = MockPlatform::instance();
            std::vector<std::thread> drivers;
            for (int t = 0; t < kThreads; ++t) {
                drivers.emplace_back([&board, t] {
                    for (int i = 0; i < 2000; ++i) {
                        board.setMotorVelocity(static_cast<std::uint8_t>(t), i);
                        static_cast<void>(board.getMotorPosition(static_cast<std::uint8_t>(t)));
                    }
                });
            }
            for (auto& thread : drivers) {
                thread.join();
            }
            const bool last = board.getMotorState(0).value == 1999 && board.getMotorState(3).value == 1999;
            _exit(last ? 0 : 4);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << c.what << ": status " << status << (WIFSIGNALED(status) ? " (signal)" : "");
    }
#endif
}

TEST_F(BoardTest, ConcurrentUseKeepsEveryValueInRange) {
    std::atomic<int> badReadings{0};
    auto check = [&badReadings](bool ok) {
        if (!ok) {
            badReadings.fetch_add(1, std::memory_order_relaxed);
        }
    };

    const std::vector<std::function<void()>> workers = {
        // Commands, as scripts and the fail-safe's switch-off send them.
        [&] {
            for (int i = 0; i < kRounds; ++i) {
                const auto ch = static_cast<std::uint8_t>(i % 5);
                board.setMotor(ch, i % 2 ? MotorDir::Forward : MotorDir::Reverse, static_cast<std::uint32_t>(i % 401));
                board.setMotorVelocity(ch, i % 61 - 30);
                board.setServo(ch, ServoMode::Enabled, static_cast<std::uint16_t>(1000 + i % 1000));
                board.setAnalogValue(static_cast<std::uint8_t>(i % 7), static_cast<std::uint16_t>(i % 2000));
                board.setDigitalValue(static_cast<std::uint8_t>(i % 17), i % 3 == 0);
                board.setIMUValues(0.1f, 0.2f, 0.3f, 0.0f, 0.0f, 9.81f, 0.0f, 0.0f, 1.0f);
            }
        },
        // Noisy readings and the motor model share the noise generator.
        [&] {
            for (int i = 0; i < kRounds; ++i) {
                check(board.getAnalog(static_cast<std::uint8_t>(i % 7)) <= 1023);
                check(std::isfinite(board.getGyroZ()));
                float xyz[3] = {};
                board.getGyro(xyz);
                check(std::isfinite(xyz[2]));
                check(std::fabs(board.getAccelZ() - 9.81f) < 0.1f);
                board.getMagX();
                board.update();
            }
        },
        [&] {
            for (int i = 0; i < kRounds; ++i) {
                const auto ch = static_cast<std::uint8_t>(i % 5);
                check(std::isfinite(board.getBemf(ch)));
                board.getMotorPosition(ch);
                board.getMotorState(ch);
                board.getServoState(ch);
                board.getDigitalRaw();
                board.getDigital(static_cast<std::uint8_t>(i % 17));
            }
        },
        // Attaching, replacing and stepping the simulation, and the auto-tick settings.
        [&] {
            for (int i = 0; i < kRounds / 10; ++i) {
                attachPlainSim(board, Pose2D{50.0f, 50.0f, 0.1f * static_cast<float>(i % 30)});
                board.setAutoTickEnabled(i % 2 == 0);
                board.setAutoTickMaxStep(0.01f + 0.01f * static_cast<float>(i % 5));
                board.setClockSource(i % 3 == 0 ? MockPlatform::ClockSource{}
                                                : [] { return MockPlatform::defaultClock() * 2.0; });
                for (int k = 0; k < 5; ++k) {
                    board.tickSim(0.01f);
                }
                board.resetSimOrigin();
                if (i % 4 == 3) {
                    board.detachSim();
                }
            }
        },
        // Two control loops, each with its own odometry, racing the attach/detach.
        [&] {
            auto odometry = Platform::createOdometry(nullptr);
            for (int i = 0; i < kRounds; ++i) {
                odometry->update(0.005);
                const auto pose = odometry->getPose();
                check(std::fabs(pose.heading) <= kPi);
                check(std::fabs(odometry->getHeading()) <= kPi);
                check(std::isfinite(odometry->getAbsoluteHeading()));
                check(odometry->getPathLength() >= 0.0);
                if (i % 100 == 0) {
                    odometry->reset();
                }
            }
        },
        [&] {
            auto odometry = Platform::createOdometry(nullptr);
            for (int i = 0; i < kRounds; ++i) {
                const auto rel = board.simRelativePose();
                check(std::fabs(rel.theta) <= kPi);
                board.simPose();
                board.simYawRate();
                board.hasSim();
                check(std::isfinite(odometry->getDistanceFromOrigin().straightLine));
                board.autoTickIfEnabled();
            }
        },
        // Probe and its forced failures.
        [&] {
            for (int i = 0; i < kRounds; ++i) {
                Platform::setMockProbeFailure(static_cast<corvin::hal::platform::Component>(i % 4), i % 2 == 0);
                check(Platform::probe({}).components.size() == 3);
                if (i % 50 == 0) {
                    Platform::clearMockProbeFailures();
                }
            }
        },
    };

    // All workers start together, so that their calls really overlap.
    std::latch start(static_cast<std::ptrdiff_t>(workers.size()));
    std::vector<std::thread> threads;
    threads.reserve(workers.size());
    for (const auto& work : workers) {
        threads.emplace_back([&start, &work] {
            start.arrive_and_wait();
            work();
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    Platform::clearMockProbeFailures();

    EXPECT_EQ(badReadings.load(), 0);

    // A final switch-off from another thread, as the fail-safe's watchdog does it.
    std::thread([&] {
        for (std::uint8_t ch = 0; ch < 4; ++ch) {
            board.setMotor(ch, MotorDir::Off, 0);
        }
    }).join();
    for (std::uint8_t ch = 0; ch < 4; ++ch) {
        EXPECT_EQ(board.getMotorState(ch).dir, MotorDir::Off);
        EXPECT_EQ(board.getMotorState(ch).value, 0u);
    }
}

// --- the clock runs with the board unlocked ---------------------------------------

// A clock that, during one armed reading on the test thread, has another thread
// act on the board and waits for it, as a Python clock does when the interpreter
// switches threads inside it. Readings on other threads see `otherNow`.
class ClockWithInterleavingTest : public BoardTest {
protected:
    void SetUp() override {
        BoardTest::SetUp();
        testNow = 10.0;
        otherNow = 10.0;
        attachDrivingSim(board, reference);
        board.setClockSource([this] { return read(); });
        board.setAutoTickEnabled(true);
    }

    // One reading on the test thread at `now`, during which `other` runs.
    void readInterleaved(double now, std::function<void()> other) {
        testNow = now;
        interleaved = std::move(other);
        otherFinished = false;
        board.getAnalog(0);
        ASSERT_TRUE(pending.valid()) << "the reading did not call the clock";
        pending.get();
        EXPECT_TRUE(otherFinished) << "the other thread was kept waiting while the clock ran";
    }

    // The board's simulation took exactly `steps` (seconds each) since SetUp.
    void expectSteps(const std::vector<float>& steps) {
        for (float dt : steps) {
            reference.tick(dt);
        }
        ASSERT_EQ(board.sim()->trail.size(), steps.size() + 1);
        EXPECT_FLOAT_EQ(board.sim()->pose.x, reference.pose.x);
        EXPECT_FLOAT_EQ(board.sim()->wheelOmega[1], reference.wheelOmega[1]);
    }

    double testNow = 10.0;
    std::atomic<double> otherNow{10.0};
    SimWorld reference;

private:
    double read() {
        if (std::this_thread::get_id() != testThread) {
            return otherNow.load();
        }
        if (auto other = std::exchange(interleaved, nullptr)) {
            pending = std::async(std::launch::async, std::move(other));
            // Bounded, so that a board that still holds its lock during this call
            // fails the test instead of hanging it: the other thread goes on once
            // the reading is over.
            otherFinished = pending.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
        }
        return testNow;
    }

    const std::thread::id testThread = std::this_thread::get_id();
    std::function<void()> interleaved;
    std::future<void> pending;
    bool otherFinished = false;
};

TEST_F(ClockWithInterleavingTest, AnOvertakenReadingStepsOnlyTimeNotYetTaken) {
    struct Case {
        const char* what;
        double testReading;
        double otherReading;
        std::vector<float> steps;  // including a last reading at 10.04 on the test thread
    };
    const std::vector<Case> cases = {
        // The older reading would move the interval back and hand out 10.02..10.03 twice.
        {"the newer reading lands first", 10.02, 10.03, {0.03f, 0.01f}},
        {"the older reading lands first", 10.03, 10.02, {0.02f, 0.01f, 0.01f}},
        {"both read the same time", 10.02, 10.02, {0.02f, 0.02f}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        otherNow = c.otherReading;
        readInterleaved(c.testReading, [this] { board.getGyroZ(); });
        testNow = 10.04;
        board.getAnalog(0);
        expectSteps(c.steps);
        TearDown();
    }
}

TEST_F(ClockWithInterleavingTest, ChangesMadeWhileTheClockRunsAreRespected) {
    struct Case {
        const char* what;
        std::function<void(MockPlatform&)> change;
        std::vector<float> steps;  // after the interleaved reading at 10.02 and one at 10.05
        bool simAttached;
    };
    const std::vector<Case> cases = {
        {"auto-tick switched off", [](MockPlatform& b) { b.setAutoTickEnabled(false); }, {}, true},
        {"simulation detached", [](MockPlatform& b) { b.detachSim(); }, {}, false},
        // The reading of the replaced clock is dropped, though it is ahead of the
        // new clock's first reading: the two clocks' times are not comparable.
        {"clock replaced", [](MockPlatform& b) { b.setClockSource([] { return 5.0; }); }, {}, true},
        // Re-enabling restarts the interval at the other thread's reading (10.0).
        {"auto-tick re-enabled", [](MockPlatform& b) { b.setAutoTickEnabled(true); }, {0.02f, 0.03f}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        readInterleaved(10.02, [this, &c] { c.change(board); });
        testNow = 10.05;
        const auto analog = board.getAnalog(0);
        EXPECT_GE(analog, 511);
        EXPECT_LE(analog, 512);
        ASSERT_EQ(board.hasSim(), c.simAttached);
        if (c.simAttached) {
            expectSteps(c.steps);
        }
        TearDown();
    }
}

}  // namespace
