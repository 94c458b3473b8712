// Scalars between interpreter objects and the system's values.
#pragma once

#include <cstdint>

#include "host/bridge.h"

namespace hulvo {

// An int (or subclass, so bool too), narrowed to its low 32 bits; an int
// beyond 64 bits, or any other object, fails with "Invalid value".
std::int32_t Int_fromPy(HObject* owner, PyObject* object);
// A float (or subclass), else an int as a double; "Invalid value" otherwise,
// also for an int beyond the range of double.
double Real_fromPy(HObject* owner, PyObject* object);
// Any object the interpreter's integer conversion accepts; nonzero is true.
bool Boolean_fromPy(HObject* owner, PyObject* object);

PyObject* Int_toPy(HObject* owner, std::int32_t value);
PyObject* Real_toPy(HObject* owner, double value);
PyObject* Boolean_toPy(HObject* owner, bool value);

}  // namespace hulvo
