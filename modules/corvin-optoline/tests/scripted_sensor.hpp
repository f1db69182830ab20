#pragma once
// An IRSensor whose readings come from the test instead of the board.

#include <cstddef>
#include <utility>
#include <vector>

#include "corvin/sensors/ir/ir_sensor.hpp"

namespace optoline_test {

class ScriptedSensor : public corvin::sensors::ir::IRSensor {
public:
    explicit ScriptedSensor(int sensorPort, std::vector<int> readings = {0})
        : IRSensor(sensorPort), readings_(std::move(readings)) {}

    // The readings repeat from the start once they run out.
    int read() const override {
        const int value = readings_[next_ % readings_.size()];
        ++next_;
        return value;
    }

    void setReading(int value) {
        readings_ = {value};
        next_ = 0;
    }
    std::size_t readCount() const { return next_; }

private:
    std::vector<int> readings_;
    mutable std::size_t next_ = 0;
};

}  // namespace optoline_test
