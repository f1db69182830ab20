#include "corvin/foundation/speed_mode.hpp"

namespace corvin::foundation {

SpeedModeContext& SpeedModeContext::instance() {
    // Never destroyed: it is consulted from exit-time switch-offs.
    static SpeedModeContext* context = new SpeedModeContext();
    return *context;
}

void SpeedModeContext::throwBemfUnavailable(const char* what) {
    throw BemfUnavailableError(std::string(what ? what : "operation") + ": back-EMF is not available in speed mode");
}

}  // namespace corvin::foundation
