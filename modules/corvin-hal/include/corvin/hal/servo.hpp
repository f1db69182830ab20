#pragma once
// Servo on board port 0..4 (the mock board drives channels 0..3). Positions are
// board units 0..65535; what is sent is the position truncated and held within
// that range (NaN sends 0), while getPosition() returns the value as given.

#include "corvin/hal/detail/port_registry.hpp"
#include "corvin/hal/export.hpp"

namespace corvin::hal::servo {

class CORVIN_HAL_API Servo {
public:
    // Throws std::out_of_range "Port number out of range"; claims the port (a second claim warns).
    explicit Servo(int port);
    ~Servo();  // releases the port
    Servo(const Servo&) = delete;
    Servo& operator=(const Servo&) = delete;

    void setPosition(float position);
    float getPosition() const;
    void enable() const;
    void disable() const;
    // The mock board moves at once: speed and step are ignored.
    void setSmoothPosition(float position, float speed, int step);

    // Fully disables servo channels 0..3.
    static void fullyDisableAll();
    static void registerServoPort(int port);
    static void unregisterServoPort(int port);

    inline static detail::PortRegistry registry_;

private:
    float position;
    int port;
};

}  // namespace corvin::hal::servo
