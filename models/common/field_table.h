// The fields of a model record, live and snapshot, in one table: creation
// fills them, the sweep keeps what they reach, mark() copies the live ones
// into the snapshot and restore() back, all by walking the same rows.
//
// A model takes part by offering, found by argument-dependent lookup,
// `constexpr auto fieldTable(const Model*)` returning a FieldTable. A field
// type whose copy is more than an assignment (arrays copied element by
// element) adds overloads of `checkFieldCopy(Model*, T to, T from)`, which
// throws when the copy cannot be made, and `copyField(Model*, T& to, T
// from)`: every check of a mark or restore runs before anything is copied.
#pragma once

#include <cstdint>
#include <tuple>
#include <type_traits>

#include "runtime/arena.h"

namespace hulvo {

// One field: where it lives, where its snapshot lives (null for a setting of
// the instance that mark() does not save), and its value at creation, made
// in the instance's arena.
template <class Model, class T>
struct Field {
  T Model::*live;
  T Model::*marked;
  T (*initial)(HObject*);
};

template <class Model, class T>
constexpr Field<Model, T> field(T Model::*live, T Model::*marked, std::type_identity_t<T> (*initial)(HObject*)) {
  return {live, marked, initial};
}

template <class Model, class T>
constexpr Field<Model, T> setting(T Model::*live, std::type_identity_t<T> (*initial)(HObject*)) {
  return {live, nullptr, initial};
}

// Initial values for the rows.
template <auto Value>
constexpr decltype(Value) constant(HObject*) {
  return Value;
}

// A record field that starts with no record: null, whose meaning is the
// model's (a reading that holds nothing yet); the only record fields that
// may be null, in a saved state too.
template <class T>
constexpr T noRecord(HObject*) {
  return nullptr;
}

template <class Model, class T>
bool mayBeNull(const Field<Model, T>& row) {
  if constexpr (std::is_pointer_v<T>)
    return row.initial == &noRecord<T>;
  else
    return false;
}

// What the snapshot holds at creation: records of its own, made after every
// live field's, or the live records themselves (as a mark() would leave it).
enum class SnapshotAtCreation { ownRecords, sharesLive };

template <class... Rows>
struct FieldTable {
  SnapshotAtCreation snapshot;
  std::tuple<Rows...> rows;
};

template <class... Rows>
constexpr FieldTable<Rows...> fieldTableOf(SnapshotAtCreation snapshot, Rows... rows) {
  return {snapshot, {rows...}};
}

// Plain fields (a record shared by reference, an int) copy by assignment and
// need no check.
template <class Model, class T>
void checkFieldCopy(Model*, T, T) {}

template <class Model, class T>
void copyField(Model*, T& to, T from) {
  to = from;
}

namespace fields {

template <class Model>
constexpr auto tableOf() {
  return fieldTable(static_cast<const Model*>(nullptr));
}

template <class Model, class Visit>
void forEachRow(Visit&& visit) {
  std::apply([&](const auto&... row) { (visit(row), ...); }, tableOf<Model>().rows);
}

template <class T>
void flagValue(T value) {
  if constexpr (std::is_pointer_v<T>) flag(value);
}

// Every check first, then the copies; the overwritten records may become
// unreachable, so the arena is flagged dirty and the call's sweep frees them.
template <class Model>
void copySnapshot(Model* model, bool toSnapshot) {
  auto eachCopy = [&](auto&& visit) {
    forEachRow<Model>([&](const auto& row) {
      if (row.marked == nullptr) return;
      auto& live = model->*row.live;
      auto& marked = model->*row.marked;
      toSnapshot ? visit(marked, live) : visit(live, marked);
    });
  };
  eachCopy([&](auto& to, auto from) { checkFieldCopy(model, to, from); });
  model->base.dirty = 1;
  eachCopy([&](auto& to, auto from) { copyField(model, to, from); });
}

}  // namespace fields

// Visits every row of the model's table, in order.
template <class Model, class Visit>
void forEachFieldRow(Visit&& visit) {
  fields::forEachRow<Model>(visit);
}

// A whole set of restored fields may be refused by the model (its arrays
// must agree with each other, say); the default takes every set.
template <class Model>
void checkRestoredFields(const Model*) {}

// mark(): the snapshot becomes the live fields; it allocates nothing.
template <class Model>
void markFields(Model* model) {
  fields::copySnapshot(model, true);
}

// restore(): the live fields become the snapshot, which is kept.
template <class Model>
void restoreFields(Model* model) {
  fields::copySnapshot(model, false);
}

// Creation: every live field in row order, then the snapshot.
template <class Model>
void setDefaultFields(Model* model) {
  HObject* h = &model->base;
  fields::forEachRow<Model>([&](const auto& row) { model->*row.live = row.initial(h); });
  if constexpr (fields::tableOf<Model>().snapshot == SnapshotAtCreation::sharesLive) {
    markFields(model);
  } else {
    fields::forEachRow<Model>([&](const auto& row) {
      if (row.marked != nullptr) model->*row.marked = row.initial(h);
    });
  }
}

// Records a model keeps beside its fields, which no mark, restore or saved
// state holds (a cache that is made again when missing): the model flags
// them for the sweep; the default keeps none.
template <class Model>
void flagKeptRecords(const Model*) {}

// The sweep after a call: keeps every record a live or snapshot field
// reaches, and those the model keeps beside them, and frees the rest.
template <class Model>
void releaseFields(Model* model) {
  fields::forEachRow<Model>([&](const auto& row) {
    fields::flagValue(model->*row.live);
    if (row.marked != nullptr) fields::flagValue(model->*row.marked);
  });
  flagKeptRecords(static_cast<const Model*>(model));
  release(&model->base);
}

}  // namespace hulvo
