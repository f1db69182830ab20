/*
 * Steps shared by the motions' control cycles: argument checks that throw, the early end of a
 * cycle, and the derating that answers drive saturation. The scales and the hold count belong to
 * the caller and are changed in place, so a cut made in one cycle carries into later ones.
 */
#include "motion_support.hpp"

#include <stdexcept>
#include <string>

#include "corvin/drive/drive.hpp"
#include "corvin/foundation/logging.hpp"

namespace corvin::motion::detail {

void requireFinite(double value, const char* motion, const char* field) {
    if (!std::isfinite(value)) {
        throw std::invalid_argument(std::string(motion) + ": " + field + " must be finite");
    }
}

void requireNumber(double value, const char* motion, const char* field) {
    if (std::isnan(value)) {
        throw std::invalid_argument(std::string(motion) + ": " + field + " must be a number");
    }
}

void holdStill(drive::Drive& drive, double dt) {
    drive.setVelocity(foundation::ChassisVelocity{0.0, 0.0, 0.0});
    if (isValidDt(dt)) {
        drive.update(dt);
    }
}

namespace {

// A derating factor above 1, a negative recovery rate or a floor outside [0, 1] in
// the shared record must neither grow a scale without bound nor turn it negative
// (reversed commands). A step that yields no number leaves the scale as it was.
double keepWithinUnit(double proposed, double previous) {
    // std::clamp would pass a NaN through, as every comparison with it is false.
    if (std::isnan(proposed)) {
        return previous;
    }
    return std::clamp(proposed, 0.0, 1.0);
}

}  // namespace

bool cycleEndsEarly(drive::Drive& drive, bool finished, double dt, const char* source, const char* invalid_dt_text) {
    // Tested before dt, so a finished motion is still commanded to zero, without a warning, when
    // dt is unusable.
    if (finished) {
        holdStill(drive, dt);
        return true;
    }
    if (isValidDt(dt)) {
        return false;
    }
    if (invalid_dt_text != nullptr) {
        CORVIN_LOG(logging::kWarning, source, fmt::runtime(invalid_dt_text), dt);
    }
    return true;
}

void updateSaturation(const UnifiedMotionPidConfig& config, bool saturated, double heading_error_abs,
                      const SaturationScales& scales) {
    if (saturated) {
        if (heading_error_abs > config.heading_saturation_error_rad) {
            scales.hold_count = 0;
            // Speed gives way first: with a factor of 0.8 and a floor of 0.5 it runs 1, 0.8, 0.64,
            // 0.512, 0.5, and only the next such cycle cuts heading. The margin absorbs rounding
            // at the floor.
            if (scales.speed_scale > config.saturation_min_scale + 1e-6) {
                scales.speed_scale = keepWithinUnit(
                    std::max(scales.speed_scale * config.saturation_derating_factor, config.saturation_min_scale),
                    scales.speed_scale);
            } else {
                scales.heading_scale =
                    keepWithinUnit(std::max(scales.heading_scale * config.heading_saturation_derating_factor,
                                            config.heading_min_scale),
                                   scales.heading_scale);
            }
        }
        // Saturation with a smaller heading error changes neither the scales nor the hold count.
        return;
    }
    // Negated so that a NaN error also returns here instead of counting as quiet.
    if (!(heading_error_abs < config.heading_recovery_error_rad)) {
        return;
    }
    // Held at its ceiling: a motion without a target may run quietly for ever.
    if (scales.hold_count < INT_MAX) {
        ++scales.hold_count;
    }
    const bool below = scales.speed_scale < config.saturation_recovery_threshold ||
                       scales.heading_scale < config.saturation_recovery_threshold;
    // A recovery step keeps the count, so each further quiet cycle raises both scales until
    // neither is below the threshold.
    if (below && scales.hold_count >= config.saturation_hold_cycles) {
        scales.speed_scale =
            keepWithinUnit(std::min(scales.speed_scale + config.saturation_recovery_rate, 1.0), scales.speed_scale);
        scales.heading_scale =
            keepWithinUnit(std::min(scales.heading_scale + config.heading_recovery_rate, 1.0), scales.heading_scale);
    }
}

}  // namespace corvin::motion::detail
