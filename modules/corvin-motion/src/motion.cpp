/*
 * Refuses a motion whose context lacks a drive, odometry or PID record, and builds separate
 * controllers from that record's heading or distance gains.
 */
#include "corvin/motion/motion.hpp"

#include <stdexcept>
#include <string>

namespace corvin::motion {

Motion::Motion(MotionContext context, const char* motion) : context_(context) {
    if (context.drive == nullptr || context.odometry == nullptr || context.pid_config == nullptr) {
        throw std::invalid_argument(std::string(motion) + ": drive, odometry and pid_config must not be null");
    }
}

std::unique_ptr<PidController> createPidController(const UnifiedMotionPidConfig& config, PidType type) {
    if (type == PidType::Heading) {
        return std::make_unique<PidController>(config.heading);
    }
    // Every type other than Heading gets the distance gains.
    return std::make_unique<PidController>(config.distance);
}

}  // namespace corvin::motion
