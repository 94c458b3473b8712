#include "models/standard_multiserver/standard_multiserver.h"

#include "pmf/accumulator.h"

namespace hulvo {

void _StandardMultiserver_setDefaults(StandardMultiserver* station) { setDefaultFields(station); }

void _StandardMultiserver_init(StandardMultiserver* station) {
  SimpleAccumulator accumulator(owner(station));
  accumulator.putSingle(1.0, 1);
  station->serviceDurationPmf = accumulator.toPmf();
}

void _StandardMultiserver_memRelease(StandardMultiserver* station) { releaseFields(station); }

// Both allocate nothing but orphan the records they overwrite; flagging the
// arena dirty lets the call's sweep free them, so the counters are exact
// after every call.
void _StandardMultiserver_mark(StandardMultiserver* station) { markFields(station); }

void _StandardMultiserver_restore(StandardMultiserver* station) { restoreFields(station); }

Pmf* _StandardMultiserver_getNumberOfEntitiesInSystemPmf(StandardMultiserver* station) {
  return lookupMarginalPmf(station->internalState);
}

}  // namespace hulvo
