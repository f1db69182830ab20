#pragma once
// Calibrates several IR sensors together: samples them for a while, learns each
// one's thresholds, tells the screen what it is doing and stores the thresholds
// in the calibration file under "<set name>_port<port>" (CalibrationType::IR).
//
// Screen (process-wide renderer): the setting "calibrate_sensors", then the states
//   {"type":"IR","state":"readData"}   before sampling
//   {"type":"IR","state":"retrying"}   after a sensor's calibration failed
//   {"type":"IR","state":"confirm","sensors":[{"black_thresh":B,"white_thresh":W},...]}
// Everything runs on the calling thread, which blocks for the sampling time. The
// sensors are borrowed for the call; no element may be null.

#include <string>
#include <vector>

#include "corvin/sensors/ir/ir_sensor.hpp"

namespace corvin::sensors::ir {

class IRSensorCalibration {
public:
    IRSensorCalibration() = delete;

    // One list of readings per sensor, in the order of `sensors`. Passes over all
    // sensors (one read, then 10 ms sleep, per sensor) run until the duration has
    // passed, so every list has the same length and the call may overrun by up to
    // one pass. A duration below 1 ms, or one that is not finite, reads nothing.
    // With no sensors the call still lasts the duration.
    static std::vector<std::vector<float>> collectValues(const std::vector<IRSensor*>& sensors, float durationSeconds);

    // Without usePre: samples for durationSeconds and calibrates each sensor in
    // turn; at the first failure logs "Retrying...", sends the retrying state and
    // returns false (earlier sensors keep their new thresholds, nothing is stored).
    // With usePre: takes each sensor's stored pair instead (0 and 0 when there is
    // none). On success stores every sensor's pair, sends the confirm state and
    // returns true. Errors of the calibration store (std::runtime_error and the
    // YAML library's exceptions) propagate; the confirm state is then not sent.
    static bool calibrateSensors(const std::vector<IRSensor*>& sensors, float durationSeconds = 5.0f,
                                 bool usePre = false, const std::string& setName = "default");
};

}  // namespace corvin::sensors::ir
