// The network's instance record as the interpreter sees it, and the tables
// that make up its type (methods, members and properties live in their own
// files).
#pragma once

#include "host/bridge.h"
#include "models/standard_network_multiserver/standard_network_multiserver.h"

struct _StandardNetworkMultiserver_object {
  PyObject_HEAD
  hulvo::StandardNetworkMultiserver model;
};

inline hulvo::HObject* arenaOf(_StandardNetworkMultiserver_object* self) { return &self->model.base; }
inline void memRelease(_StandardNetworkMultiserver_object* self) {
  hulvo::_StandardNetworkMultiserver_memRelease(&self->model);
}

extern PyMethodDef _StandardNetworkMultiserver_methods[];
extern PyMemberDef _StandardNetworkMultiserver_members[];
extern PyGetSetDef _StandardNetworkMultiserver_getset[];
extern PyTypeObject _StandardNetworkMultiserver_Type;
