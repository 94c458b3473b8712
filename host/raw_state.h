// A model's records as plain interpreter values and back, bit for bit, for
// pickling and copying: every record becomes one tuple in a list, written
// after the records it reaches, which it names by their place in the list;
// a record reached twice is written once, so sharing (a snapshot that shares
// the live state) survives, and so do the memory counters. Doubles travel as
// the bytes they are stored in.
//
// Reading checks everything a record must hold before it is used (kinds,
// dimensions, lengths, references to earlier records of the right type,
// finite probabilities in [0, 1]) and fails with "Invalid value" otherwise.
// A record type takes part with overloads of `recordTag(T*)`,
// `PyObject* encodeRecord(StateWriter&, T*)` and
// `T* decodeRecord(StateReader&, PyObject* tuple, T*)` (the last argument
// only selects the overload), found by argument-dependent lookup.
#pragma once

#include <cstdint>
#include <cstring>

#include "containers/containers.h"
#include "host/bridge.h"
#include "pmf/pmf.h"
#include "runtime/errors.h"
#include "runtime/memory.h"

namespace hulvo {

class StateWriter {
 public:
  StateWriter() : records_(hostChecked(PyList_New(0))), places_(hostChecked(PyDict_New())) {}

  // The place of a record in the list (None for null), written first if new.
  template <class T>
  PyObject* reference(T* record) {
    if (record == nullptr) Py_RETURN_NONE;
    PyRef key(hostChecked(PyLong_FromVoidPtr(record)));
    PyObject* place = PyDict_GetItemWithError(places_.get(), key.get());
    if (place != nullptr) return Py_NewRef(place);
    if (PyErr_Occurred()) throw HostErrorSet{};
    PyRef tuple(encodeRecord(*this, record));
    PyRef index(hostChecked(PyLong_FromSsize_t(PyList_GET_SIZE(records_.get()))));
    if (PyList_Append(records_.get(), tuple.get()) < 0 || PyDict_SetItem(places_.get(), key.get(), index.get()) < 0)
      throw HostErrorSet{};
    return index.release();
  }

  PyObject* records() { return Py_NewRef(records_.get()); }

 private:
  PyRef records_;
  PyRef places_;
};

class StateReader {
 public:
  StateReader(HObject* owner, PyObject* records);
  HObject* owner() const { return owner_; }

  // The record a reference names, read when first named; it must be of
  // type T and, inside a record, earlier than the record being read.
  template <class T>
  T* reference(PyObject* place, bool nullable = false) {
    if (place == Py_None) {
      if (!nullable) fail(msg::invalidValue);
      return nullptr;
    }
    Py_ssize_t i = index(place);
    if (tags_[static_cast<std::size_t>(i)] == nullptr) {
      PyObject* tuple = PyList_GET_ITEM(records_, i);
      if (!PyTuple_Check(tuple) || PyTuple_GET_SIZE(tuple) < 1 ||
          !tagIs(PyTuple_GET_ITEM(tuple, 0), recordTag(static_cast<T*>(nullptr))))
        fail(msg::invalidValue);
      Py_ssize_t outer = limit_;
      limit_ = i;
      T* record = decodeRecord(*this, tuple, static_cast<T*>(nullptr));
      limit_ = outer;
      recordsRead_[static_cast<std::size_t>(i)] = record;
      tags_[static_cast<std::size_t>(i)] = recordTag(static_cast<T*>(nullptr));
    } else if (tags_[static_cast<std::size_t>(i)] != recordTag(static_cast<T*>(nullptr))) {
      fail(msg::invalidValue);
    }
    return static_cast<T*>(recordsRead_[static_cast<std::size_t>(i)]);
  }

 private:
  Py_ssize_t index(PyObject* place) const;
  static bool tagIs(PyObject* object, const char* tag);

  HObject* owner_;
  PyObject* records_;
  Py_ssize_t limit_;
  ScratchArray<void*> recordsRead_;
  ScratchArray<const char*> tags_;
};

// Helpers for the encoders and decoders. Doubles travel as bytes; a reader
// takes only finite values in [0, 1] (every double a record holds is a
// probability).
PyObject* doublesToPy(const double* values, std::int64_t count);
std::int64_t doubleCount(PyObject* bytes);
void readProbabilities(PyObject* bytes, double* into);
std::int32_t int32FromPy(PyObject* object);
// Item i of a record tuple that must have exactly `size` items.
PyObject* item(PyObject* tuple, Py_ssize_t size, Py_ssize_t i);

const char* recordTag(Pmf*);
const char* recordTag(PmfArray*);
const char* recordTag(IntArray*);
const char* recordTag(RealArray*);
const char* recordTag(RealMatrix*);
PyObject* encodeRecord(StateWriter& writer, Pmf* pmf);
PyObject* encodeRecord(StateWriter& writer, PmfArray* array);
PyObject* encodeRecord(StateWriter& writer, IntArray* array);
PyObject* encodeRecord(StateWriter& writer, RealArray* array);
PyObject* encodeRecord(StateWriter& writer, RealMatrix* matrix);
Pmf* decodeRecord(StateReader& reader, PyObject* tuple, Pmf*);
PmfArray* decodeRecord(StateReader& reader, PyObject* tuple, PmfArray*);
IntArray* decodeRecord(StateReader& reader, PyObject* tuple, IntArray*);
RealArray* decodeRecord(StateReader& reader, PyObject* tuple, RealArray*);
RealMatrix* decodeRecord(StateReader& reader, PyObject* tuple, RealMatrix*);

// Whether a restored field has the shape the field has now (the shape its
// setter gives it): the same kind and dimension of pmf, of every element
// for an array of pmfs. Records of other types have no shape to keep.
template <class T>
bool fitsField(T*, T*) {
  return true;
}
bool fitsField(Pmf* restored, Pmf* current);
bool fitsField(PmfArray* restored, PmfArray* current);

}  // namespace hulvo
