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
// and an operation of another shape gets a one-line adapter in that file),
// its properties as rows of `G::getset({...})` (`G::property<&Model::field>`,
// or with a getter and a setter function, and `G::boundedIntMember` for an
// int that refuses what it cannot hold), its plain int members as rows of
// `G::members({...})` (`G::intMember`; the memory counters are added), and
// the type object from `G::type(...)` with `G::create<init>` as its creation
// slot. Declare the file in a hulvo_py_library beside the core and add the
// type to host/module.cc; nothing in host/ changes.
//
// The wrapper shapes themselves are written once, here, templated on the
// instance type. An instance type takes part by offering, found by
// argument-dependent lookup, `Model* modelOf(Instance*)` beside the hooks of
// host/call.h; ModelObject<Model> is the instance record every type uses.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <tuple>
#include <type_traits>
#include <utility>

#include "host/call.h"
#include "host/container_convert.h"
#include "host/pmf_convert.h"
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
};

template <>
struct Convert<double> {
  static double fromPy(HObject* h, PyObject* object) { return Real_fromPy(h, object); }
  static PyObject* toPy(HObject* h, double value) { return Real_toPy(h, value); }
};

// A pmf given by a script is a simple pmf unless a shape says otherwise.
template <>
struct Convert<Pmf*> {
  static Pmf* fromPy(HObject* h, PyObject* object) {
    Pmf* pmf = Pmf_fromPy(h, object);
    if (pmf->kind != simpleKind) fail(msg::invalidValue);
    return pmf;
  }
  static PyObject* toPy(HObject* h, Pmf* pmf) { return Pmf_toPy(h, pmf); }
};

// The shape of a station's state: a joint pmf of (N, R).
struct JointStatePmf {
  static Pmf* fromPy(HObject* h, PyObject* object) {
    Pmf* pmf = Pmf_fromPy(h, object);
    if (pmf->kind != jointKind || pmf->joint.dimension != 2) fail(msg::invalidValue);
    return pmf;
  }
  static PyObject* toPy(HObject* h, Pmf* pmf) { return Pmf_toPy(h, pmf); }
};

template <>
struct Convert<PmfArray*> {
  static PmfArray* fromPy(HObject* h, PyObject* object) { return PmfArray_fromPy(h, object); }
  static PyObject* toPy(HObject* h, PmfArray* array) { return PmfArray_toPy(h, array); }
};

// An adapter that builds its own result, or takes the script's object as it
// is: a new reference out, a borrowed one in.
template <>
struct Convert<PyObject*> {
  static PyObject* fromPy(HObject*, PyObject* object) { return object; }
  static PyObject* toPy(HObject*, PyObject* object) { return object; }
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

// Converts the arguments in order, each checked as it is read (a braced list
// is evaluated left to right), and calls the operation.
template <auto Operation, class Model, std::size_t... I>
decltype(auto) callWith(Model* model, [[maybe_unused]] PyObject* args, std::index_sequence<I...>) {
  using Arguments = typename Signature<decltype(Operation)>::Arguments;
  std::tuple<std::tuple_element_t<I, Arguments>...> values{
      Convert<std::tuple_element_t<I, Arguments>>::fromPy(&model->base, PyTuple_GET_ITEM(args, I))...};
  return std::apply([&](auto... value) { return Operation(model, value...); }, values);
}

template <auto Operation, class Model>
decltype(auto) callWith(Model* model, PyObject* args) {
  return callWith<Operation>(model, args, std::make_index_sequence<Signature<decltype(Operation)>::count>{});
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
    return actionForm<n>(instance(self), args, [&](PyObject* a) { glue::callWith<Operation>(model(self), a); });
  }

  // A call that returns the query's result, converted by its type.
  template <auto Query>
  static PyObject* getterWrapper(PyObject* self, PyObject* args) {
    using Result = typename glue::Signature<decltype(Query)>::Result;
    constexpr Py_ssize_t n = glue::Signature<decltype(Query)>::count;
    return getterForm<n>(instance(self), args, [&](PyObject* a) {
      Model* m = model(self);
      return Convert<Result>::toPy(&m->base, glue::callWith<Query>(m, a));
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
      m->*Field = Shape::fromPy(&m->base, v);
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
      Set(m, Convert<Value>::fromPy(&m->base, v));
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

  // ---- the tables: a type's rows, closed as the interpreter expects; every
  // type's members end with the arena's counters.

  template <std::size_t N>
  static constexpr std::array<PyMethodDef, N + 1> methods(const PyMethodDef (&rows)[N]) {
    return closed<PyMethodDef, N, 0>(rows, {});
  }

  template <std::size_t N>
  static constexpr std::array<PyGetSetDef, N + 1> getset(const PyGetSetDef (&rows)[N]) {
    return closed<PyGetSetDef, N, 0>(rows, {});
  }

  template <std::size_t N>
  static constexpr std::array<PyMemberDef, N + 3> members(const PyMemberDef (&rows)[N]) {
    return closed<PyMemberDef, N, 2>(rows, {currentMemoryUse(), peakMemoryUse()});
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

  template <std::size_t Methods, std::size_t Members, std::size_t GetSet>
  static PyTypeObject type(const char* name, const char* doc, std::array<PyMethodDef, Methods>& methods,
                           std::array<PyMemberDef, Members>& members, std::array<PyGetSetDef, GetSet>& getset,
                           newfunc create) {
    return {
        .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
        .tp_name = name,
        .tp_basicsize = sizeof(Instance),
        .tp_itemsize = 0,
        .tp_dealloc = dealloc,
        .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
        .tp_doc = doc,
        .tp_methods = methods.data(),
        .tp_members = members.data(),
        .tp_getset = getset.data(),
        .tp_new = create,
    };
  }

 private:
  // The arena's counters, read-only.
  static constexpr Py_ssize_t counterOffset(std::size_t inArena) {
    return static_cast<Py_ssize_t>(offsetof(Instance, model) + offsetof(Model, base) + inArena);
  }
  static constexpr PyMemberDef currentMemoryUse() {
    return {"current_memory_use", T_ULONGLONG, counterOffset(offsetof(HObject, currentMemoryUse)), READONLY, nullptr};
  }
  static constexpr PyMemberDef peakMemoryUse() {
    return {"peak_memory_use", T_ULONGLONG, counterOffset(offsetof(HObject, peakMemoryUse)), READONLY, nullptr};
  }

  // The rows, then the common ones, then the zero row that ends a table.
  template <class Row, std::size_t N, std::size_t M>
  static constexpr std::array<Row, N + M + 1> closed(const Row (&rows)[N], std::array<Row, M> common) {
    std::array<Row, N + M + 1> table{};
    for (std::size_t i = 0; i < N; ++i) table[i] = rows[i];
    for (std::size_t i = 0; i < M; ++i) table[N + i] = common[i];
    return table;
  }
};

// The offset of a model field in its instance record, for an int member.
#define HULVO_MODEL_OFFSET(Instance, field) \
  static_cast<Py_ssize_t>(offsetof(Instance, model) + offsetof(decltype(Instance::model), field))

}  // namespace hulvo
