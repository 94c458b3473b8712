// The station's instance record as the interpreter sees it, and the tables
// that make up its type (methods, members and properties live in their own
// files).
#pragma once

#include "host/bridge.h"
#include "models/standard_multiserver/standard_multiserver.h"

struct _StandardMultiserver_object {
  PyObject_HEAD
  hulvo::StandardMultiserver model;
};

inline hulvo::HObject* arenaOf(_StandardMultiserver_object* self) { return &self->model.base; }
inline void memRelease(_StandardMultiserver_object* self) { hulvo::_StandardMultiserver_memRelease(&self->model); }

extern PyMethodDef _StandardMultiserver_methods[];
extern PyMemberDef _StandardMultiserver_members[];
extern PyGetSetDef _StandardMultiserver_getset[];
extern PyTypeObject _StandardMultiserver_Type;
