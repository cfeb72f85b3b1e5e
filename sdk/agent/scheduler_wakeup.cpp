// The scheduler's wakeup cycle: wakeups, sleeps, the interaction timer, result validation and the
// VAD-driven sleep. This agent does not run the cycle yet: its messages and commands are accepted and
// do nothing, so the queue and the command switch keep their final shape.
#include "xelu_scheduler.h"

namespace xelu {

void XELUScheduler::wakeup(const Message& /*message*/, bool /*outer*/) {}

void XELUScheduler::resetWakeup(int32_t /*resetType*/, int32_t /*delayTime*/) {}

void XELUScheduler::restartInteractTimer() {}

void XELUScheduler::handleWakeupCycleMessage(const Message& /*message*/) {}

}  // namespace xelu
