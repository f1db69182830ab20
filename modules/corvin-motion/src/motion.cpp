#include "corvin/motion/motion.hpp"

namespace corvin::motion {

std::unique_ptr<PidController> createPidController(const UnifiedMotionPidConfig& config, PidType type) {
    if (type == PidType::Heading) {
        return std::make_unique<PidController>(config.heading);
    }
    return std::make_unique<PidController>(config.distance);
}

}  // namespace corvin::motion
