// Why a script's value was refused, in words, for the note (PEP 678) that a
// refused argument's error carries beside its catalogue text: "key 1.5 is a
// float, not an int". Each reason is found again from the value once the
// conversion has failed, in the order the conversion reads it; an empty
// text when no reason is found (the error then carries no note).
#pragma once

#include <string>

#include "host/bridge.h"
#include "runtime/errors.h"

namespace hulvo {

// The glue throws a NotedError (runtime/errors.h) for a refused argument
// or property value: the catalogue text, and the note naming the argument
// and the reason.

enum class PmfShape { simple, jointState };

std::string intReason(PyObject* value);
std::string realReason(PyObject* value);
std::string pmfReason(PyObject* value, PmfShape expected);
std::string pmfListReason(PyObject* value);

}  // namespace hulvo
