#include "corvin/button/button.hpp"

#include <time.h>

#include <cerrno>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <utility>

namespace corvin::button {

namespace {

void sleepPollInterval() {
    timespec remaining{0, 10'000'000};
    while (::nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}

}  // namespace

Button& Button::instance() {
    static Button button;
    return button;
}

Button::~Button() = default;

void Button::setDigital(int port) {
    // Built before the swap: a port out of range leaves the button as it was.
    setDigital(std::make_unique<hal::digital::DigitalSensor>(port));
}

void Button::setDigital(std::unique_ptr<hal::digital::DigitalSensor> replacement) {
    {
        std::unique_lock lock(mutex_);
        sensor.swap(replacement);
    }
    // `replacement` now holds the previous sensor; no poll can reach it any more.
}

bool Button::isPressed() const {
    std::shared_lock lock(mutex_);
    if (!sensor) {
        throw std::runtime_error("Button digital sensor not initialized.");
    }
    return sensor->read();
}

void Button::waitForButtonPress() const {
    while (isPressed()) {
        sleepPollInterval();
    }
    while (!isPressed()) {
        sleepPollInterval();
    }
}

}  // namespace corvin::button
