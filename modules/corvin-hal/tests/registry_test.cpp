/*
 * Exercises the port bookkeeping that the four device classes keep in static registries: claiming
 * a port already in use logs a warning but still yields a device, and a release frees the port.
 * The first two tests run the same steps over a table of device classes, building devices through
 * type-erased factories and comparing captured log records, while the rest name the classes
 * directly. The registries outlive the single test, so each test lets go of its ports before it
 * ends, and the checks for an empty registry depend on that.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "corvin/foundation/logging.hpp"
#include "corvin/foundation/types.hpp"
#include "corvin/hal/analog.hpp"
#include "corvin/hal/digital.hpp"
#include "corvin/hal/motor.hpp"
#include "corvin/hal/servo.hpp"

namespace {

using corvin::hal::analog::AnalogSensor;
using corvin::hal::detail::PortRegistry;
using corvin::hal::digital::DigitalSensor;
using corvin::hal::motor::Motor;
using corvin::hal::servo::Servo;

// Motor refuses a ticks_to_rad of 0, which is what a default calibration holds, so the motors
// built here need a positive value.
corvin::foundation::MotorCalibration calibration() {
    corvin::foundation::MotorCalibration c;
    c.ticks_to_rad = 0.01;
    return c;
}

// Keeps only level 3, the level of the port-in-use messages, so other output logged during
// construction cannot upset an exact comparison.
std::vector<logging::Record> warnings(const std::vector<logging::Record>& records) {
    std::vector<logging::Record> out;
    for (const auto& r : records) {
        if (r.level == 3) {
            out.push_back(r);
        }
    }
    return out;
}

// One device class as the registry tests see it.
struct DeviceClass {
    const char* name;
    // A shared_ptr<void> made from a typed one keeps the typed deleter, so dropping the handle
    // runs the device's own destructor, and with it the release of the port.
    std::function<std::shared_ptr<void>(int)> make;
    PortRegistry* registry;
    const char* warning;  // for port 3
    // Origin the warning must carry; it is compared exactly, together with level and text.
    const char* source;
};

std::vector<DeviceClass> deviceClasses() {
    return {
        {"analog", [](int p) { return std::shared_ptr<void>(std::make_shared<AnalogSensor>(p)); },
         &AnalogSensor::registry_, "Analog port 3 is already in use!", "/project/modules/corvin-hal/src/Analog"},
        {"digital", [](int p) { return std::shared_ptr<void>(std::make_shared<DigitalSensor>(p)); },
         &DigitalSensor::registry_, "Digital port 3 is already in use!", "/project/modules/corvin-hal/src/Digital"},
        {"motor", [](int p) { return std::shared_ptr<void>(std::make_shared<Motor>(p, false, calibration())); },
         &Motor::registry_, "Motor port 3 is already in use!", "/project/modules/corvin-hal/src/Motor"},
        {"servo", [](int p) { return std::shared_ptr<void>(std::make_shared<Servo>(p)); }, &Servo::registry_,
         "Servo port 3 is already in use!", "/project/modules/corvin-hal/src/Servo"},
    };
}

TEST(PortRegistries, ASecondClaimWarnsOnceAndBothDevicesWork) {
    for (const auto& device : deviceClasses()) {
        SCOPED_TRACE(device.name);
        logging::ScopedCapture capture;
        auto first = device.make(3);
        EXPECT_TRUE(warnings(capture.records()).empty());
        auto second = device.make(3);
        // The capture has run since before the first claim, so exactly one record here means that
        // the first claim was silent and the second warned once.
        EXPECT_THAT(warnings(capture.records()),
                    ::testing::ElementsAre(logging::Record{3, device.source, device.warning}));
        EXPECT_TRUE(device.registry->isClaimed(3));
    }
}

// The registry does not count holders: one release frees the port even while another device on it
// is alive.
TEST(PortRegistries, AReleaseFreesThePortWhoeverStillUsesIt) {
    for (const auto& device : deviceClasses()) {
        SCOPED_TRACE(device.name);
        {
            auto first = device.make(3);
            auto second = device.make(3);
            second.reset();
            EXPECT_FALSE(device.registry->isClaimed(3));
            logging::ScopedCapture capture;
            auto third = device.make(3);  // claims without a warning
            EXPECT_TRUE(warnings(capture.records()).empty());
        }
        // Leaving the block destroyed third and then first, both on port 3; the second of these
        // releases found the port already free, which must be harmless.
        EXPECT_FALSE(device.registry->isClaimed(3));
        logging::ScopedCapture capture;
        auto fresh = device.make(3);
        EXPECT_TRUE(warnings(capture.records()).empty());
    }
}

TEST(PortRegistries, EachClassHasItsOwnRegistry) {
    logging::ScopedCapture capture;
    // All four devices take port 1, so a registry shared by two classes would show up as a
    // warning.
    Motor motor(1, false, calibration());
    Servo servo(1);
    AnalogSensor analog(1);
    DigitalSensor digital(1);
    EXPECT_TRUE(warnings(capture.records()).empty());
    const std::set<PortRegistry*> distinct = {&Motor::registry_, &Servo::registry_, &AnalogSensor::registry_,
                                              &DigitalSensor::registry_};
    EXPECT_EQ(distinct.size(), 4u);
}

TEST(PortRegistries, AFailedRangeCheckLeavesTheRegistryUnchanged) {
    Servo kept(2);
    // A copy taken while port 2 is held: comparing against it shows that a failed constructor
    // neither added its own port nor dropped one held by another device.
    const auto before = Servo::registry_.claimed();
    EXPECT_THROW(Servo(9), std::out_of_range);
    EXPECT_THROW(Servo(-2), std::out_of_range);
    EXPECT_EQ(Servo::registry_.claimed(), before);
    corvin::foundation::MotorCalibration bad;  // ticks_to_rad 0: refused before the port is looked at
    EXPECT_THROW(Motor(0, false, bad), std::invalid_argument);
    EXPECT_FALSE(Motor::registry_.isClaimed(0));
}

// Covers release calls for ports that were never claimed, including a negative one: no exception
// and no log record of any level.
TEST(PortRegistries, ReleasingAnUnclaimedPortDoesNothing) {
    logging::ScopedCapture capture;
    DigitalSensor::unregisterDigitalPort(9);
    Motor::unregisterMotorPort(-7);
    EXPECT_TRUE(capture.records().empty());
    EXPECT_TRUE(DigitalSensor::registry_.claimed().empty());
}

// Many threads claiming at once: every claim after the first of a port warns,
// and the registries end empty once every device is gone.
TEST(PortRegistries, ConcurrentClaimsAndReleasesStayConsistent) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 200;
    logging::ScopedCapture capture;
    {
        std::vector<std::thread> threads;
        // Holds the threads back until all have been started, so that their claims really overlap.
        std::atomic<bool> go{false};
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([t, &go] {
                while (!go.load()) {
                    std::this_thread::yield();
                }
                for (int i = 0; i < kRounds; ++i) {
                    DigitalSensor own(t);  // own port: never a warning
                    // With 8 threads on 4 ports, threads t and t + 4 compete for the same one. How
                    // often they collide depends on timing, so servo warnings are not counted
                    // below.
                    Servo servo(t % 4);    // shared ports: warnings come and go
                    // Calls the registry functions directly, without a Motor; 100 + t differs for
                    // each thread, so no motor warning may appear.
                    Motor::registerMotorPort(100 + t);
                    Motor::unregisterMotorPort(100 + t);
                }
                AnalogSensor::registerAnalogPort(0);  // one shared port, never released in between
            });
        }
        go.store(true);
        for (auto& th : threads) {
            th.join();
        }
    }
    int analogWarnings = 0;
    for (const auto& r : warnings(capture.records())) {
        EXPECT_NE(r.source, "/project/modules/corvin-hal/src/Digital");
        EXPECT_NE(r.source, "/project/modules/corvin-hal/src/Motor");
        analogWarnings += r.text == "Analog port 0 is already in use!" ? 1 : 0;
    }
    // Of the 8 claims on analog port 0, whichever comes first is silent and the other 7 warn,
    // whatever the order.
    EXPECT_EQ(analogWarnings, kThreads - 1);
    // No device object stands behind those claims, so nothing releases the port by itself; one
    // call is enough for all eight.
    AnalogSensor::unregisterAnalogPort(0);
    for (PortRegistry* registry :
         {&AnalogSensor::registry_, &DigitalSensor::registry_, &Motor::registry_, &Servo::registry_}) {
        EXPECT_TRUE(registry->claimed().empty());
    }
}

}  // namespace
