// How to add a model type: write its core under models/<name>/ as a plain
// record whose first field is `HObject base`, free functions on it, and a
// `constexpr auto fieldTable(const Model*)` (models/common/field_table.h)
// listing every field with its snapshot, so that creation, the sweep, mark()
// and restore() need no code of their own (`markFields<Model>` and
// `restoreFields<Model>` are operations like any other). Then write one
// table file, py_type.cc, beside it: `using G = Glue<ModelObject<Model>>;`,
// its methods as rows of `G::methods({...})` (`G::action<operation>("name")`
// for a call returning None, `G::getter<query>("name")` for one returning a
// value; arguments and results convert by their C++ type through `Convert`,
// and an operation of another shape gets a one-line adapter in that file;
// a station starts its tables with `G::stationMethods<...>()`,
// `G::stationMembers()` and `G::stationGetset()`, the rows every station
// shares),
// its properties as rows of `G::getset({...})` (`G::property<&Model::field>`,
// or with a getter and a setter function, and `G::boundedIntMember` for an
// int that refuses what it cannot hold), its plain int members as rows of
// `G::members({...})` (`G::intMember`; the memory counters are added), and
// the type object from `G::type(...)` with `G::create<init>` as its creation
// slot and `G::repr<describe>` as its repr. Pickling and copying come with
// `G::methods` once every record type of the fields has its encoding (see
// host/raw_state.h; until then the type builds without them), and the
// docstrings and text signatures with the type's class in hulvo.pyi.
// Declare the file in a hulvo_py_library beside the core and add the type
// to host/module.cc; nothing in host/ changes.
//
// The wrapper shapes themselves are written once, here, templated on the
// instance type. An instance type takes part by offering, found by
// argument-dependent lookup, `Model* modelOf(Instance*)` beside the hooks of
// host/call.h; ModelObject<Model> is the instance record every type uses.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "host/argument_notes.h"
#include "host/call.h"
#include "host/container_convert.h"
#include "host/pmf_convert.h"
#include "host/raw_state.h"
#include "host/scalar_convert.h"
#include "runtime/errors.h"

#include <structmember.h>

namespace hulvo {

// The instance record as the interpreter sees it: its header, then the
// model, whose first field is the arena.
template <class Model>
struct ModelObject {
  PyObject_HEAD
  Model model;
};

template <class Model>
Model* modelOf(ModelObject<Model>* self) {
  return &self->model;
}

template <class Model>
HObject* arenaOf(ModelObject<Model>* self) {
  return &self->model.base;
}

// The model's field table (found by argument-dependent lookup) keeps what
// its fields reach and frees the rest.
template <class Model>
void memRelease(ModelObject<Model>* self) {
  releaseFields(&self->model);
}

// How a value of type T crosses between a script and the model. A model adds
// a specialisation for a record of its own.
template <class T>
struct Convert;

template <>
struct Convert<std::int32_t> {
  static std::int32_t fromPy(HObject* h, PyObject* object) { return Int_fromPy(h, object); }
  static PyObject* toPy(HObject* h, std::int32_t value) { return Int_toPy(h, value); }
  static std::string reason(PyObject* object) { return intReason(object); }
};

template <>
struct Convert<double> {
  static double fromPy(HObject* h, PyObject* object) { return Real_fromPy(h, object); }
  static PyObject* toPy(HObject* h, double value) { return Real_toPy(h, value); }
  static std::string reason(PyObject* object) { return realReason(object); }
};

// `reason` says why a value was refused, for the error's note (an empty
// text for none). A pmf given by a script is a simple pmf unless a shape
// says otherwise.
template <>
struct Convert<Pmf*> {
  static Pmf* fromPy(HObject* h, PyObject* object) {
    Pmf* pmf = Pmf_fromPy(h, object);
    if (pmf->kind != simpleKind) fail(msg::invalidValue);
    return pmf;
  }
  static PyObject* toPy(HObject* h, Pmf* pmf) { return Pmf_toPy(h, pmf); }
  static std::string reason(PyObject* object) { return pmfReason(object, PmfShape::simple); }
};

// The shape of a station's state: a joint pmf of (N, R).
struct JointStatePmf {
  static Pmf* fromPy(HObject* h, PyObject* object) {
    Pmf* pmf = Pmf_fromPy(h, object);
    if (pmf->kind != jointKind || pmf->joint.dimension != 2) fail(msg::invalidValue);
    return pmf;
  }
  static PyObject* toPy(HObject* h, Pmf* pmf) { return Pmf_toPy(h, pmf); }
  static std::string reason(PyObject* object) { return pmfReason(object, PmfShape::jointState); }
};

template <>
struct Convert<PmfArray*> {
  static PmfArray* fromPy(HObject* h, PyObject* object) { return PmfArray_fromPy(h, object); }
  static PyObject* toPy(HObject* h, PmfArray* array) { return PmfArray_toPy(h, array); }
  static std::string reason(PyObject* object) { return pmfListReason(object); }
};

// An adapter that builds its own result, or takes the script's object as it
// is: a new reference out, a borrowed one in.
template <>
struct Convert<PyObject*> {
  static PyObject* fromPy(HObject*, PyObject* object) { return object; }
  static PyObject* toPy(HObject*, PyObject* object) { return object; }
  static std::string reason(PyObject*) { return ""; }
};

namespace glue {

template <class F>
struct Signature;

template <class R, class Model, class... Args>
struct Signature<R (*)(Model*, Args...)> {
  using Result = R;
  using Arguments = std::tuple<Args...>;
  static constexpr Py_ssize_t count = sizeof...(Args);
};

// A refused argument: its place and why, until the wrapper, which knows the
// argument's name, makes the note.
struct RefusedArgument {
  const char* message;
  Py_ssize_t index;
  std::string reason;
};

template <class T>
T argument(HObject* h, PyObject* args, Py_ssize_t i) {
  PyObject* value = PyTuple_GET_ITEM(args, i);
  try {
    return Convert<T>::fromPy(h, value);
  } catch (const CException& e) {
    throw RefusedArgument{e.message, i, Convert<T>::reason(value)};
  }
}

// The error of a refused value: its catalogue text, with a note naming the
// argument and the reason when there is one.
[[noreturn]] inline void refuse(const char* message, const std::string& name, const std::string& reason) {
  if (reason.empty()) throw CException{message};
  throw NotedError{{message}, (name.empty() ? std::string("a value") : name) + ": " + reason};
}

// Argument i's name in a text signature such as "step($self, low, high, /)".
inline std::string nameIn(const char* doc, Py_ssize_t i) {
  std::string signature(doc, std::strcspn(doc, "\n"));
  std::size_t open = signature.find('(');
  std::size_t close = signature.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return "";
  std::string names = signature.substr(open + 1, close - open - 1);
  Py_ssize_t at = 0;
  for (std::size_t start = 0; start < names.size();) {
    std::size_t end = std::min(names.find(", ", start), names.size());
    std::string name = names.substr(start, end - start);
    if (name != "$self" && name != "/" && at++ == i) return name;
    start = end + 2;
  }
  return "";
}

// The name of argument i of the method whose wrapper is `wrapper`, from its
// text signature on the instance's type or a base; of the type's
// constructor when no method has that wrapper.
inline std::string argumentName(PyObject* self, PyCFunction wrapper, Py_ssize_t i) {
  for (PyTypeObject* type = Py_TYPE(self); type != nullptr; type = type->tp_base)
    for (PyMethodDef* m = type->tp_methods; m != nullptr && m->ml_name != nullptr; ++m)
      if (m->ml_meth == wrapper && m->ml_doc != nullptr) return nameIn(m->ml_doc, i);
  for (PyTypeObject* type = Py_TYPE(self); type != nullptr; type = type->tp_base)
    if (!(type->tp_flags & Py_TPFLAGS_HEAPTYPE) && type->tp_doc != nullptr) return nameIn(type->tp_doc, i);
  return "";
}

// Converts the arguments in order, each checked as it is read (a braced list
// is evaluated left to right), and calls the operation.
template <auto Operation, class Model, std::size_t... I>
decltype(auto) callWith(Model* model, [[maybe_unused]] PyObject* args, std::index_sequence<I...>) {
  using Arguments = typename Signature<decltype(Operation)>::Arguments;
  std::tuple<std::tuple_element_t<I, Arguments>...> values{
      argument<std::tuple_element_t<I, Arguments>>(&model->base, args, I)...};
  return std::apply([&](auto... value) { return Operation(model, value...); }, values);
}

template <auto Operation, class Model>
decltype(auto) callWith(Model* model, PyObject* args) {
  return callWith<Operation>(model, args, std::make_index_sequence<Signature<decltype(Operation)>::count>{});
}

// A field's value in a saved state: an int, a probability as its 8 bytes,
// or the place of a record.
template <class T>
PyObject* savedField(StateWriter& writer, T value) {
  if constexpr (std::is_pointer_v<T>)
    return writer.reference(value);
  else if constexpr (std::is_floating_point_v<T>)
    return doublesToPy(&value, 1);
  else
    return hostChecked(PyLong_FromLong(value));
}

template <class T>
T restoredField(StateReader& reader, PyObject* saved, T current, bool nullable = false) {
  if constexpr (std::is_pointer_v<T>) {
    T value = reader.reference<std::remove_pointer_t<T>>(saved, nullable);
    // A field that may be null and is has no shape to keep but the record's own.
    if (value != nullptr && !fitsField(value, current != nullptr ? current : value)) fail(msg::invalidValue);
    return value;
  } else if constexpr (std::is_floating_point_v<T>) {
    if (doubleCount(saved) != 1) fail(msg::invalidValue);
    double value;
    readProbabilities(saved, &value);
    return value;
  } else {
    return int32FromPy(saved);
  }
}

// Whether a field's value can be saved: an int, a double (a probability),
// or a record type with the three overloads of host/raw_state.h.
// (Unformatted: clang-format 14 reads the first & of a requires list as a
// product.)
// clang-format off
template <class T>
concept Saveable = !std::is_pointer_v<T> || requires(StateWriter& writer, StateReader& reader, T record) {
  recordTag(record);
  encodeRecord(writer, record);
  decodeRecord(reader, static_cast<PyObject*>(nullptr), record);
};
// clang-format on

// Whether every field of the model's table can be saved (a row's value type
// is what its initial-value function returns).
template <class Model>
constexpr bool everyFieldSaveable() {
  using Rows = decltype(fieldTable(static_cast<const Model*>(nullptr)).rows);
  return []<class... Row>(std::tuple<Row...>*) {
    return (Saveable<decltype(std::declval<Row>().initial(nullptr))> && ...);
  }(static_cast<Rows*>(nullptr));
}

template <class M>
struct MemberOf;

template <class Model, class T>
struct MemberOf<T Model::*> {
  using Type = T;
};

}  // namespace glue

template <class Instance>
struct Glue {
  using Model = std::remove_pointer_t<decltype(modelOf(std::declval<Instance*>()))>;

  static_assert(offsetof(Instance, model) + offsetof(Model, base) == offsetof(HostInstance, arena));

  static Instance* instance(PyObject* self) { return reinterpret_cast<Instance*>(self); }
  static Model* model(PyObject* self) { return modelOf(instance(self)); }

  // ---- methods

  // A call that returns None: the operation's result, if any, is dropped.
  template <auto Operation>
  static PyObject* actionWrapper(PyObject* self, PyObject* args) {
    constexpr Py_ssize_t n = glue::Signature<decltype(Operation)>::count;
    return actionForm<n>(instance(self), args, [&](PyObject* a) {
      try {
        glue::callWith<Operation>(model(self), a);
      } catch (const glue::RefusedArgument& refused) {
        noteArgument(self, actionWrapper<Operation>, refused);
      }
    });
  }

  // A call that returns the query's result, converted by its type.
  template <auto Query>
  static PyObject* getterWrapper(PyObject* self, PyObject* args) {
    using Result = typename glue::Signature<decltype(Query)>::Result;
    constexpr Py_ssize_t n = glue::Signature<decltype(Query)>::count;
    return getterForm<n>(instance(self), args, [&](PyObject* a) {
      Model* m = model(self);
      try {
        return Convert<Result>::toPy(&m->base, glue::callWith<Query>(m, a));
      } catch (const glue::RefusedArgument& refused) {
        noteArgument(self, getterWrapper<Query>, refused);
      }
    });
  }

  template <auto Operation>
  static constexpr PyMethodDef action(const char* name, const char* doc = nullptr) {
    return {name, actionWrapper<Operation>, METH_VARARGS, doc};
  }

  template <auto Query>
  static constexpr PyMethodDef getter(const char* name, const char* doc = nullptr) {
    return {name, getterWrapper<Query>, METH_VARARGS, doc};
  }

  // ---- properties: a field read and written whole, or functions; the
  // closure is the property's name, for the deletion message.

  template <auto Field, class Shape>
  static PyObject* fieldGetter(PyObject* self, void*) {
    return propertyGetter(instance(self), [&] {
      Model* m = model(self);
      return Shape::toPy(&m->base, m->*Field);
    });
  }

  template <auto Field, class Shape>
  static int fieldSetter(PyObject* self, PyObject* value, void* name) {
    return propertySetter(instance(self), value, static_cast<const char*>(name), [&](PyObject* v) {
      Model* m = model(self);
      try {
        m->*Field = Shape::fromPy(&m->base, v);
      } catch (const CException& e) {
        glue::refuse(e.message, static_cast<const char*>(name), Shape::reason(v));
      }
    });
  }

  template <auto Get>
  static PyObject* functionGetter(PyObject* self, void*) {
    using Result = typename glue::Signature<decltype(Get)>::Result;
    return propertyGetter(instance(self), [&] {
      Model* m = model(self);
      return Convert<Result>::toPy(&m->base, Get(m));
    });
  }

  template <auto Set>
  static int functionSetter(PyObject* self, PyObject* value, void* name) {
    using Value = std::tuple_element_t<0, typename glue::Signature<decltype(Set)>::Arguments>;
    return propertySetter(instance(self), value, static_cast<const char*>(name), [&](PyObject* v) {
      Model* m = model(self);
      Value converted;
      try {
        converted = Convert<Value>::fromPy(&m->base, v);
      } catch (const CException& e) {
        glue::refuse(e.message, static_cast<const char*>(name), Convert<Value>::reason(v));
      }
      Set(m, converted);
    });
  }

  template <auto Field, class Shape = Convert<typename glue::MemberOf<decltype(Field)>::Type>>
  static constexpr PyGetSetDef property(const char* name, const char* doc = nullptr) {
    return {name, fieldGetter<Field, Shape>, fieldSetter<Field, Shape>, doc, const_cast<char*>(name)};
  }

  template <auto Get, auto Set>
  static constexpr PyGetSetDef property(const char* name, const char* doc = nullptr) {
    return {name, functionGetter<Get>, functionSetter<Set>, doc, const_cast<char*>(name)};
  }

  // ---- int members

  // An int the interpreter reads and writes as a C int (an int beyond 32
  // bits keeps its low bits, with a RuntimeWarning).
  static constexpr PyMemberDef intMember(const char* name, Py_ssize_t offset, const char* doc = nullptr) {
    return {name, T_INT, offset, 0, doc};
  }

  // An int that takes Low..INT32_MAX and refuses the rest, changing nothing:
  // TypeError for what is not an int, OverflowError (naming the range) for
  // an int outside it, TypeError for a deletion.
  template <auto Field, std::int32_t Low>
  static PyObject* boundedIntGetter(PyObject* self, void*) {
    return PyLong_FromLong(model(self)->*Field);
  }

  template <auto Field, std::int32_t Low>
  static int boundedIntSetter(PyObject* self, PyObject* value, void* name) {
    if (value == nullptr) {
      PyErr_Format(PyExc_TypeError, "cannot delete attribute '%s'", static_cast<const char*>(name));
      return -1;
    }
    PyObject* index = PyNumber_Index(value);
    if (index == nullptr) return -1;
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(index, &overflow);
    Py_DECREF(index);
    if (v == -1 && PyErr_Occurred()) return -1;
    if (overflow != 0 || v < Low || v > INT32_MAX) {
      PyErr_Format(PyExc_OverflowError, "%s must be an int from %d to %d", static_cast<const char*>(name),
                   static_cast<int>(Low), static_cast<int>(INT32_MAX));
      return -1;
    }
    model(self)->*Field = static_cast<std::int32_t>(v);
    return 0;
  }

  template <auto Field, std::int32_t Low = 0>
  static constexpr PyGetSetDef boundedIntMember(const char* name, const char* doc = nullptr) {
    return {name, boundedIntGetter<Field, Low>, boundedIntSetter<Field, Low>, doc, const_cast<char*>(name)};
  }

  // ---- pickling and copying: __reduce__ gives the type, the arguments of
  // `NewArguments` (a function of the model returning a tuple, or nullptr
  // for none) and the saved state: every field of the table, live and
  // snapshot, with the records they reach written bit for bit, and the
  // instance's __dict__ (a subclass's attributes). __setstate__ reads and
  // checks all of it, then replaces every field at once; a refused state
  // changes nothing. Both copy.copy and copy.deepcopy make a whole new
  // model: records are never shared between instances.

  static constexpr long stateVersion = 1;

  template <auto NewArguments>
  static PyObject* reduceWrapper(PyObject* self, PyObject* args) {
    return getterForm<0>(instance(self), args, [&](PyObject*) {
      Model* m = model(self);
      StateWriter writer;
      PyRef fields(hostChecked(PyList_New(0)));
      forEachFieldRow<Model>([&](const auto& row) {
        PyRef live(glue::savedField(writer, m->*row.live));
        PyRef pair(row.marked == nullptr ? hostChecked(PyTuple_Pack(1, live.get()))
                                         : packWith(live.get(), glue::savedField(writer, m->*row.marked)));
        if (PyList_Append(fields.get(), pair.get()) < 0) throw HostErrorSet{};
      });
      PyRef dict(instanceDict(self));
      PyRef records(writer.records());
      PyRef state(hostChecked(Py_BuildValue("(lOOO)", stateVersion, records.get(), fields.get(), dict.get())));
      PyRef newArguments(creationArguments<NewArguments>(m));
      PyRef copyreg(hostChecked(PyImport_ImportModule("copyreg")));
      PyRef newObject(hostChecked(PyObject_GetAttrString(copyreg.get(), "__newobj__")));
      Py_ssize_t n = PyTuple_GET_SIZE(newArguments.get());
      PyRef callArguments(hostChecked(PyTuple_New(n + 1)));
      PyTuple_SET_ITEM(callArguments.get(), 0, Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(self))));
      for (Py_ssize_t i = 0; i < n; ++i)
        PyTuple_SET_ITEM(callArguments.get(), i + 1, Py_NewRef(PyTuple_GET_ITEM(newArguments.get(), i)));
      return hostChecked(PyTuple_Pack(3, newObject.get(), callArguments.get(), state.get()));
    });
  }

  static PyObject* setStateWrapper(PyObject* self, PyObject* args) {
    return actionForm<1>(instance(self), args, [&](PyObject* a) {
      PyObject* state = PyTuple_GET_ITEM(a, 0);
      PyObject* version = item(state, 4, 0);
      PyObject* records = item(state, 4, 1);
      PyObject* fields = item(state, 4, 2);
      PyObject* dict = item(state, 4, 3);
      if (int32FromPy(version) != stateVersion) fail(msg::invalidValue);
      if (!PyList_Check(fields) || PyList_GET_SIZE(fields) != rowCount()) fail(msg::invalidValue);
      if (dict != Py_None && !PyDict_Check(dict)) fail(msg::invalidValue);
      Model* m = model(self);
      StateReader reader(&m->base, records);
      Model restored = *m;
      Py_ssize_t i = 0;
      forEachFieldRow<Model>([&](const auto& row) {
        PyObject* saved = PyList_GET_ITEM(fields, i++);
        const bool nullable = mayBeNull(row);
        restored.*row.live =
            glue::restoredField(reader, item(saved, row.marked == nullptr ? 1 : 2, 0), m->*row.live, nullable);
        if (row.marked != nullptr)
          restored.*row.marked = glue::restoredField(reader, item(saved, 2, 1), m->*row.marked, nullable);
      });
      checkRestoredFields(&restored);
      if (dict != Py_None) {
        PyRef own(instanceDict(self));
        if (own.get() == Py_None || PyDict_Update(own.get(), dict) < 0) fail(msg::invalidValue);
      }
      // Nothing fails from here on; the records replaced are swept.
      forEachFieldRow<Model>([&](const auto& row) {
        m->*row.live = restored.*row.live;
        if (row.marked != nullptr) m->*row.marked = restored.*row.marked;
      });
      m->base.dirty = 1;
    });
  }

  template <auto NewArguments = nullptr>
  static constexpr std::array<PyMethodDef, 2> pickling() {
    return {{{"__reduce__", reduceWrapper<NewArguments>, METH_VARARGS, nullptr},
             {"__setstate__", setStateWrapper, METH_VARARGS, nullptr}}};
  }

  // ---- the tables: a type's rows, closed as the interpreter expects; every
  // type's members end with the arena's counters.

  // Every type's methods end with the pickling pair, once every field of
  // its table can be saved. A table may start with shared rows (such as a
  // station's, below) before the type's own, or hold the shared ones alone.
  template <auto NewArguments = nullptr, std::size_t N>
  static constexpr auto methods(const PyMethodDef (&rows)[N]) {
    return methodTable<NewArguments, 0, N>({}, rows);
  }
  template <auto NewArguments = nullptr, std::size_t S, std::size_t N>
  static constexpr auto methods(const std::array<PyMethodDef, S>& shared, const PyMethodDef (&rows)[N]) {
    return methodTable<NewArguments, S, N>(shared, rows);
  }
  template <auto NewArguments = nullptr, std::size_t S>
  static constexpr auto methods(const std::array<PyMethodDef, S>& shared) {
    return methodTable<NewArguments, S, 0>(shared, nullptr);
  }

  template <std::size_t N>
  static constexpr auto getset(const PyGetSetDef (&rows)[N]) {
    return closed<PyGetSetDef, 0, N, 0>({}, rows, {});
  }
  template <std::size_t S, std::size_t N>
  static constexpr auto getset(const std::array<PyGetSetDef, S>& shared, const PyGetSetDef (&rows)[N]) {
    return closed<PyGetSetDef, S, N, 0>(shared, rows, {});
  }

  template <std::size_t N>
  static constexpr auto members(const PyMemberDef (&rows)[N]) {
    return closed<PyMemberDef, 0, N, 2>({}, rows, {currentMemoryUse(), peakMemoryUse()});
  }
  template <std::size_t S, std::size_t N>
  static constexpr auto members(const std::array<PyMemberDef, S>& shared, const PyMemberDef (&rows)[N]) {
    return closed<PyMemberDef, S, N, 2>(shared, rows, {currentMemoryUse(), peakMemoryUse()});
  }
  template <std::size_t S>
  static constexpr auto members(const std::array<PyMemberDef, S>& shared) {
    return closed<PyMemberDef, S, 0, 2>(shared, nullptr, {currentMemoryUse(), peakMemoryUse()});
  }

  // ---- the rows every station type shares, by the names of
  // StandardMultiserver, each row from the type's own operation: its
  // methods, its servers and time, and its arrivals pmf.

  template <auto Step, auto ObservationRange, auto ObservationValue, auto Mark, auto Restore, auto CountPmf, auto Reset>
  static constexpr std::array<PyMethodDef, 7> stationMethods() {
    return {{action<Step>("step"), action<ObservationRange>("apply_observation_range"),
             action<ObservationValue>("apply_observation_value"), action<Mark>("mark"), action<Restore>("restore"),
             getter<CountPmf>("get_number_of_entities_in_system_pmf"),
             action<Reset>("reset_with_number_of_entities_in_system")}};
  }

  static constexpr std::array<PyMemberDef, 2> stationMembers() {
    return {{intMember("number_of_servers", modelOffset(offsetof(Model, numberOfServers))),
             intMember("time", modelOffset(offsetof(Model, time)))}};
  }

  static constexpr std::array<PyGetSetDef, 1> stationGetset() {
    return {{property<&Model::numberOfArrivalsPmf>("number_of_arrivals_pmf")}};
  }

  // ---- creation and the type

  // The creation slot: defaults from the field table, then `Init` (an
  // operation as an action takes it, or nullptr for none) with the script's
  // positional arguments; keywords are ignored.
  template <auto Init = nullptr>
  static PyObject* create(PyTypeObject* type, PyObject* args, PyObject*) {
    return createInstance<Instance>(
        type, args, 0, nullptr, nullptr, nullptr, [](Instance* self) { setDefaultFields(modelOf(self)); },
        [](Instance* self, PyObject* a) {
          if constexpr (std::is_null_pointer_v<decltype(Init)>) {
            return actionForm<0>(self, a, [](PyObject*) {});
          } else {
            return actionWrapper<Init>(reinterpret_cast<PyObject*>(self), a);
          }
        });
  }

  // repr(): "<type description>", the description a function of the model
  // gives as a new str.
  template <auto Describe>
  static PyObject* repr(PyObject* self) {
    return propertyGetter(instance(self), [&] {
      PyRef description(hostChecked(Describe(model(self))));
      return hostChecked(PyUnicode_FromFormat("<%s %U>", Py_TYPE(self)->tp_name, description.get()));
    });
  }

  // The docstrings are the stubs', attached as the module starts
  // (host/module.cc); `doc` is for a type without stubs.
  template <std::size_t Methods, std::size_t Members, std::size_t GetSet>
  static PyTypeObject type(const char* name, const char* doc, std::array<PyMethodDef, Methods>& methods,
                           std::array<PyMemberDef, Members>& members, std::array<PyGetSetDef, GetSet>& getset,
                           newfunc create, reprfunc describe = nullptr) {
    // (Unformatted: the head macro ends in its own comma.)
    // clang-format off
    return {
        .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
        .tp_name = name,
        .tp_basicsize = sizeof(Instance),
        .tp_itemsize = 0,
        .tp_dealloc = dealloc,
        .tp_repr = describe,
        .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
        .tp_doc = doc,
        .tp_methods = methods.data(),
        .tp_members = members.data(),
        .tp_getset = getset.data(),
        .tp_new = create,
    };
    // clang-format on
  }

 private:
  [[noreturn]] static void noteArgument(PyObject* self, PyCFunction wrapper, const glue::RefusedArgument& refused) {
    glue::refuse(refused.message, glue::argumentName(self, wrapper, refused.index), refused.reason);
  }

  static Py_ssize_t rowCount() {
    Py_ssize_t n = 0;
    forEachFieldRow<Model>([&](const auto&) { ++n; });
    return n;
  }

  static PyObject* packWith(PyObject* first, PyObject* second) {
    PyRef owned(second);
    return hostChecked(PyTuple_Pack(2, first, owned.get()));
  }

  // The instance's __dict__ (a new reference), or None for an instance
  // without one.
  static PyObject* instanceDict(PyObject* self) {
    if (Py_TYPE(self)->tp_dictoffset == 0) Py_RETURN_NONE;
    return hostChecked(PyObject_GenericGetDict(self, nullptr));
  }

  template <auto NewArguments>
  static PyObject* creationArguments(Model* m) {
    if constexpr (std::is_null_pointer_v<decltype(NewArguments)>) {
      (void)m;
      return hostChecked(PyTuple_New(0));
    } else {
      return hostChecked(NewArguments(m));
    }
  }

  // The offset in the instance record of a model field at `inModel`.
  static constexpr Py_ssize_t modelOffset(std::size_t inModel) {
    return static_cast<Py_ssize_t>(offsetof(Instance, model) + inModel);
  }

  // The arena's counters, read-only.
  static constexpr Py_ssize_t counterOffset(std::size_t inArena) {
    return modelOffset(offsetof(Model, base) + inArena);
  }
  static constexpr PyMemberDef currentMemoryUse() {
    return {"current_memory_use", T_ULONGLONG, counterOffset(offsetof(HObject, currentMemoryUse)), READONLY, nullptr};
  }
  static constexpr PyMemberDef peakMemoryUse() {
    return {"peak_memory_use", T_ULONGLONG, counterOffset(offsetof(HObject, peakMemoryUse)), READONLY, nullptr};
  }

  template <auto NewArguments, std::size_t S, std::size_t N>
  static constexpr auto methodTable(const std::array<PyMethodDef, S>& shared, const PyMethodDef* rows) {
    if constexpr (glue::everyFieldSaveable<Model>())
      return closed<PyMethodDef, S, N, 2>(shared, rows, pickling<NewArguments>());
    else
      return closed<PyMethodDef, S, N, 0>(shared, rows, {});
  }

  // The shared rows, the type's own, the common ones, then the zero row
  // that ends a table.
  template <class Row, std::size_t S, std::size_t N, std::size_t M>
  static constexpr std::array<Row, S + N + M + 1> closed(const std::array<Row, S>& shared, const Row* rows,
                                                         const std::array<Row, M>& common) {
    std::array<Row, S + N + M + 1> table{};
    for (std::size_t i = 0; i < S; ++i) table[i] = shared[i];
    for (std::size_t i = 0; i < N; ++i) table[S + i] = rows[i];
    for (std::size_t i = 0; i < M; ++i) table[S + N + i] = common[i];
    return table;
  }
};

// What a station's repr shows: "servers=2 time=5 E[N]=1.25" (the mean to
// six significant digits).
inline PyObject* stationDescription(std::int32_t servers, std::int32_t time, double mean) {
  char* text = PyOS_double_to_string(mean, 'g', 6, 0, nullptr);
  if (text == nullptr) throw HostErrorSet{};
  PyObject* description = PyUnicode_FromFormat("servers=%d time=%d E[N]=%s", servers, time, text);
  PyMem_Free(text);
  return description;
}

// The mean of a simple pmf, summed from its lowest value up.
inline double meanOf(Pmf* pmf) {
  double mean = 0.0;
  for (std::int32_t i = 0; i < pmf->simple.length; ++i)
    mean += static_cast<double>(pmf->simple.offset + static_cast<std::int64_t>(i)) * probabilities(pmf)[i];
  return mean;
}

// The offset of a model field in its instance record, for an int member.
#define HULVO_MODEL_OFFSET(Instance, field) \
  static_cast<Py_ssize_t>(offsetof(Instance, model) + offsetof(decltype(Instance::model), field))

}  // namespace hulvo
