#pragma once
// The robot's push button: one process-wide button over a digital input, pressed
// when the input reads true.
//
// libknop binds the digital sensor by name at load time: a platform library that
// exports the HAL (libverdal on the simulated board) must already be loaded with
// global visibility before libknop is.
//
// Threads: the sensor swap in setDigital takes the button's lock exclusively and
// each poll of the input shares it, so a sensor replaced while another thread
// waits for a press is never read after it is gone, and threads that poll never
// hold each other up. A wait does not hold the lock while it sleeps.

#include <memory>
#include <shared_mutex>

#include "corvin/hal/digital.hpp"

#define CORVIN_BUTTON_API __attribute__((visibility("default")))

namespace corvin::button {

class CORVIN_BUTTON_API Button {
public:
    static Button& instance();

    // Creates the sensor on `port` first, then replaces and destroys the previous
    // one (releasing its port). Throws std::out_of_range "Port number out of range"
    // for a port outside 0..15 and keeps the previous sensor.
    void setDigital(int port);
    // Takes the sensor (which may be empty), then destroys the previous one.
    void setDigital(std::unique_ptr<hal::digital::DigitalSensor> sensor);

    // Throws std::runtime_error "Button digital sensor not initialized." without a sensor.
    bool isPressed() const;
    // Returns at the next press: a button held at the call must be released and
    // pressed again. Polls every 10 ms, with no time-out; a press shorter than that
    // may be missed. Throws as isPressed does, at once when there is no sensor.
    void waitForButtonPress() const;

    ~Button();
    Button(const Button&) = delete;
    Button& operator=(const Button&) = delete;

private:
    Button() = default;

    mutable std::shared_mutex mutex_;  // guards `sensor`
    std::unique_ptr<hal::digital::DigitalSensor> sensor;
};

}  // namespace corvin::button
