#pragma once
// Digital input on board port 0..15. Allocated in one shared object and built in
// another, so its layout is exactly one int: no virtual operations, no further
// fields.

#include "corvin/hal/detail/port_registry.hpp"
#include "corvin/hal/export.hpp"

namespace corvin::hal::digital {

class CORVIN_HAL_API DigitalSensor {
public:
    // Throws std::out_of_range "Port number out of range"; claims the port (a second claim warns).
    explicit DigitalSensor(int port);
    ~DigitalSensor();  // releases the port
    DigitalSensor(const DigitalSensor&) = delete;
    DigitalSensor& operator=(const DigitalSensor&) = delete;

    bool read() const;

    static void registerDigitalPort(int port);
    static void unregisterDigitalPort(int port);

    inline static detail::PortRegistry registry_;

private:
    int port;
};

}  // namespace corvin::hal::digital
