// The push button on the simulated board. The program links libverdal, so the
// platform library is in the global scope before libknop binds its names.
#include "corvin/button/button.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "corvin/foundation/logging.hpp"
#include "corvin/hal/digital.hpp"
#include "platform/mock/core/mock_platform.hpp"

namespace {

using corvin::button::Button;
using corvin::hal::digital::DigitalSensor;
using platform::mock::core::MockPlatform;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kNotInitialized = "Button digital sensor not initialized.";

void expectNotInitialized(void (*call)()) {
    try {
        call();
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), kNotInitialized);
    }
}

// Every case starts from the state a fresh process has (no sensor, inputs low)
// and leaves it so, whether ctest runs it alone or the binary runs them all.
class ButtonTest : public ::testing::Test {
protected:
    void SetUp() override { clearInputs(); }
    void TearDown() override {
        button.setDigital(nullptr);
        clearInputs();
    }
    static void clearInputs() {
        for (std::uint8_t input = 0; input < MockPlatform::kDigitalInputs; ++input) {
            MockPlatform::instance().setDigitalValue(input, false);
        }
    }
    static void setInput(int input, bool on) {
        MockPlatform::instance().setDigitalValue(static_cast<std::uint8_t>(input), on);
    }

    Button& button = Button::instance();
};

TEST_F(ButtonTest, WithoutASensorEveryCallThrows) {
    expectNotInitialized([] { Button::instance().isPressed(); });
    expectNotInitialized([] { Button::instance().waitForButtonPress(); });
}

TEST_F(ButtonTest, ReadsItsBoardInput) {
    button.setDigital(3);
    EXPECT_EQ(&Button::instance(), &button);
    EXPECT_FALSE(button.isPressed());
    setInput(3, true);
    EXPECT_TRUE(button.isPressed());
    setInput(4, true);
    setInput(3, false);
    EXPECT_FALSE(button.isPressed());
}

TEST_F(ButtonTest, APortOutOfRangeKeepsThePreviousSensor) {
    button.setDigital(3);
    for (int port : {16, -1}) {
        try {
            button.setDigital(port);
            ADD_FAILURE() << "port " << port << " accepted";
        } catch (const std::out_of_range& error) {
            EXPECT_STREQ(error.what(), "Port number out of range");
        }
    }
    EXPECT_TRUE(DigitalSensor::registry_.isClaimed(3));
    setInput(3, true);
    EXPECT_TRUE(button.isPressed());
    setInput(3, false);
    EXPECT_FALSE(button.isPressed());
}

TEST_F(ButtonTest, ReplacingTheSensorReleasesTheOldPort) {
    button.setDigital(3);
    button.setDigital(std::make_unique<DigitalSensor>(5));
    EXPECT_FALSE(DigitalSensor::registry_.isClaimed(3));
    EXPECT_TRUE(DigitalSensor::registry_.isClaimed(5));
    setInput(5, true);
    EXPECT_TRUE(button.isPressed());
}

// The second sensor claims port 3 while the first still holds it; destroying the
// first then releases the port in the registry although the second still uses it.
TEST_F(ButtonTest, TheSamePortTwiceWarnsAndTheButtonStillWorks) {
    button.setDigital(3);
    logging::ScopedCapture capture;
    button.setDigital(3);
    EXPECT_THAT(capture.records(), ::testing::ElementsAre(logging::Record{3, "/project/modules/corvin-hal/src/Digital",
                                                                          "Digital port 3 is already in use!"}));
    EXPECT_FALSE(DigitalSensor::registry_.isClaimed(3));
    setInput(3, true);
    EXPECT_TRUE(button.isPressed());
}

TEST_F(ButtonTest, AnEmptySensorReleasesTheOldOneAndTheButtonThrowsAgain) {
    button.setDigital(3);
    button.setDigital(std::unique_ptr<DigitalSensor>());
    EXPECT_FALSE(DigitalSensor::registry_.isClaimed(3));
    expectNotInitialized([] { Button::instance().isPressed(); });
    expectNotInitialized([] { Button::instance().waitForButtonPress(); });
}

// A button held at the call: the wait returns only after a release and a new
// press, toggled by a second thread. The press follows the release after 20 ms,
// so one cycle suffices when the release is seen within 20 ms; a loaded machine
// may need another cycle, which the test allows. How many cycles it took and how
// long the press took to be seen are printed; the bounds asserted are loose.
TEST_F(ButtonTest, AWaitReturnsOnlyAtTheNextPress) {
    button.setDigital(3);
    setInput(3, true);
    std::atomic<bool> returned{false};
    std::atomic<Clock::rep> returnedAt{0};
    std::thread waiter([&] {
        button.waitForButtonPress();
        returnedAt = Clock::now().time_since_epoch().count();
        returned = true;
    });

    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(returned) << "returned while the button was still held";

    int cycles = 0;
    Clock::time_point pressedAt;
    while (!returned && cycles < 50) {
        setInput(3, false);
        std::this_thread::sleep_for(20ms);
        if (cycles == 0) {
            EXPECT_FALSE(returned) << "returned on the release";
        }
        setInput(3, true);
        pressedAt = Clock::now();
        ++cycles;
        for (int i = 0; i < 200 && !returned; ++i) {
            std::this_thread::sleep_for(1ms);
        }
    }
    ASSERT_TRUE(returned) << "no press seen in " << cycles << " cycles";
    waiter.join();
    const auto latency = std::chrono::duration_cast<std::chrono::microseconds>(
        Clock::time_point(Clock::duration(returnedAt.load())) - pressedAt);
    EXPECT_LT(latency, 1s);
    std::printf("release-press cycles needed: %d; press seen after %lld us\n", cycles,
                static_cast<long long>(latency.count()));
    RecordProperty("cycles", cycles);
    RecordProperty("press_latency_us", std::to_string(latency.count()));
}

// Replacing the sensor while another thread waits on it and a third polls it:
// each poll reads a sensor that is alive (AddressSanitizer and ThreadSanitizer
// watch this case).
TEST_F(ButtonTest, TheSensorMayBeReplacedWhileAnotherThreadWaits) {
    button.setDigital(3);
    std::atomic<bool> stop{false};
    std::thread waiter([&] { button.waitForButtonPress(); });
    std::thread poller([&] {
        while (!stop) {
            button.isPressed();
            // Pauses, or it could keep the swaps waiting: the lock is not fair.
            std::this_thread::sleep_for(100us);
        }
    });
    for (int i = 0; i < 200; ++i) {
        button.setDigital(i % 2 == 0 ? 4 : 3);
        if (i % 20 == 0) {
            std::this_thread::sleep_for(1ms);
        }
    }
    setInput(3, true);
    setInput(4, true);
    waiter.join();
    stop = true;
    poller.join();
}

}  // namespace
