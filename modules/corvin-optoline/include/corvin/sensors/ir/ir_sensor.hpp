#pragma once
// A reflectance (IR) line sensor on analog port 0..5 with two thresholds in raw
// reading units (0..1023 on the mock board): a reading above blackThreshold is
// black, one below whiteThreshold is white, and in between a linear ramp gives
// the probability of black. A dark surface is assumed to read higher: the higher
// of the two learnt levels becomes the black threshold. (The simulator's line
// sensor reads 0 over tape, so there tape classifies as white.)
//
// Every classification takes a fresh reading through the virtual read(), which
// may step the simulation when the board's auto-tick is on. No lock: one thread
// at a time per sensor; the board serialises reads of a port.

#include <vector>

#include "corvin/hal/analog.hpp"

namespace corvin::sensors::ir {

class IRSensor : public hal::analog::AnalogSensor {
public:
    // Throws std::out_of_range "Port number out of range" outside 0..5; both thresholds start at 0.
    explicit IRSensor(const int& port);
    ~IRSensor() override;

    // Black first. Stored as given, without any check.
    void setCalibration(float blackThreshold, float whiteThreshold);

    // Learns both thresholds from raw readings by two-centroid k-means. True when
    // they were replaced; false (thresholds unchanged) after one level-3 log line:
    // no values, a value that is not finite, a range below 500, or centroids
    // closer than 700 (or than a quarter of the range). Success logs the new
    // thresholds at level 2. Numbers in the texts have six decimals, whatever the
    // process's locale.
    bool calibrate(const std::vector<float>& values);

    virtual bool isOnBlack();  // reading > blackThreshold
    bool isOnWhite() const;    // reading < whiteThreshold
    // 0 at or below whiteThreshold, else 1 at or above blackThreshold, else the ramp.
    float probabilityOfBlack() const;
    float probabilityOfWhite() const;  // 1 - probabilityOfBlack(), from one reading

    int getPort() const { return port; }

    // Single-precision statistics, summing in order; all 0 for an empty list.
    static float mean(const std::vector<float>& values);
    static float variance(const std::vector<float>& values, float mean);  // population variance
    static float stddev(const std::vector<float>& values);

    float whiteThreshold = 0.0f;
    float blackThreshold = 0.0f;
};

}  // namespace corvin::sensors::ir
