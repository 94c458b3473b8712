// Pmfs between interpreter objects and arena records. Simple pmfs are dicts
// {value: probability}, joint pmfs dicts {(v1, ..., vd): probability},
// compound pmfs tuples of such forms.
#pragma once

#include "host/bridge.h"
#include "pmf/pmf.h"

namespace hulvo {

// A new dict (simple, joint) or tuple (compound); allocates nothing in the arena.
PyObject* Pmf_toPy(HObject* owner, Pmf* pmf);
// A new record in the owner's arena. Probabilities are weights: they are
// normalised, those <= 0 dropped, those above 1 counted as 1; NaN and
// infinite ones fail with "Invalid value".
Pmf* Pmf_fromPy(HObject* owner, PyObject* object);

}  // namespace hulvo
