#include "runtime/interrupt.h"

namespace hulvo {

const char* const interrupted = "Interrupted";

namespace {
std::atomic<InterruptCheck> installed{nullptr};
}

namespace detail {
// Calls run one at a time (under the interpreter's lock), so relaxed loads
// and stores of the counter suffice; they keep the poll a plain subtraction.
std::atomic<std::int64_t> workUntilCheck{interruptInterval};

void checkInterrupt() {
  workUntilCheck.store(interruptInterval, std::memory_order_relaxed);
  InterruptCheck check = installed.load(std::memory_order_relaxed);
  if (check != nullptr && check()) throw CException{interrupted};
}
}  // namespace detail

void setInterruptCheck(InterruptCheck check) { installed.store(check, std::memory_order_relaxed); }

}  // namespace hulvo
