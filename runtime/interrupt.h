// Long computations stop when the user asks (Ctrl-C). The core knows nothing
// of the interpreter: the host installs a check that reports a pending
// interrupt, and long loops call pollInterrupt with the amount of work they
// are about to do; every few milliseconds of work the check runs, and a
// pending interrupt ends the call with the `interrupted` outcome, which the
// host turns back into the interpreter's own exception.
#pragma once

#include <atomic>
#include <cstdint>

#include "runtime/errors.h"

namespace hulvo {

// Returns true when the running call must stop. Runs with the caller's
// locks held (the host's: under the interpreter's lock).
using InterruptCheck = bool (*)();
void setInterruptCheck(InterruptCheck check);

// The message of the CException that ends an interrupted call. It is not a
// catalogue text: the host recognises it by address and leaves the error
// that its check has set.
extern const char* const interrupted;

// Units of work, about a nanosecond each, between two checks.
inline constexpr std::int64_t interruptInterval = std::int64_t{1} << 22;

namespace detail {
extern std::atomic<std::int64_t> workUntilCheck;
[[gnu::cold]] void checkInterrupt();
}  // namespace detail

// `units`: the work about to be done (one multiply-add is one unit).
inline void pollInterrupt(std::int64_t units) {
  std::int64_t left = detail::workUntilCheck.load(std::memory_order_relaxed) - units;
  detail::workUntilCheck.store(left, std::memory_order_relaxed);
  if (left < 0) detail::checkInterrupt();
}

}  // namespace hulvo
