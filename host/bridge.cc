#include "host/bridge.h"

#include <new>

#include "runtime/errors.h"

PyObject* PException = nullptr;

namespace hulvo {

void setErrorFromCurrentException() noexcept {
  try {
    throw;
  } catch (const CException& e) {
    PyErr_SetString(PException, e.message);
  } catch (const HostErrorSet&) {
    if (!PyErr_Occurred()) PyErr_SetString(PException, msg::internalError);
  } catch (const std::bad_alloc&) {
    PyErr_SetString(PException, msg::outOfMemory);
  } catch (...) {
    PyErr_SetString(PException, msg::internalError);
  }
}

void dealloc(PyObject* self) {
  HObject* arena = &reinterpret_cast<HostInstance*>(self)->arena;
  release(arena);  // nothing is marked outside a release function: frees all
  Py_TYPE(self)->tp_free(self);
}

}  // namespace hulvo
