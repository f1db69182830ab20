#pragma once
// Analog input on board port 0..5, readings 0..1023. Derived sensors read it
// through the virtual read() and may use `port`.

#include "corvin/hal/detail/port_registry.hpp"
#include "corvin/hal/export.hpp"

namespace corvin::hal::analog {

class CORVIN_HAL_API AnalogSensor {
public:
    // Throws std::out_of_range "Port number out of range"; claims the port (a second claim warns).
    explicit AnalogSensor(int port);
    virtual ~AnalogSensor();  // releases the port
    AnalogSensor(const AnalogSensor&) = delete;
    AnalogSensor& operator=(const AnalogSensor&) = delete;

    virtual int read() const;

    static void registerAnalogPort(int port);
    static void unregisterAnalogPort(int port);

    inline static detail::PortRegistry registry_;

protected:
    int port;
};

}  // namespace corvin::hal::analog
