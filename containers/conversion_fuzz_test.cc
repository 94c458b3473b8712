// libFuzzer target: random nested containers (ints, reals, strings, tuples,
// dicts, lists) converted into records the way the host's converters build
// them from interpreter objects, through the core's own entry points
// (accumulators, compound and array records, interface tables). Checked:
// the shape checks accept exactly the shapes a plain predicate accepts; the
// sample enumeration of every pmf gives, to the last bit, the points and
// products of a direct walk of its records; the interface lookups agree with
// a scan of the tables; and after a sweep current_memory_use is the charge
// of what is reachable.
#include <cmath>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "containers/containers.h"
#include "containers/shape_checks.h"
#include "pmf/accumulator.h"
#include "pmf/sample_enumerator.h"
#include "testing/fuzz_support.h"

using namespace hulvo;
using hulvo_fuzz::expect;

namespace {

// ---- random nested containers

struct Value {
  // none is only the state before a kind is assigned; decode and decodePmf never return it.
  enum Kind { integer, real, text, tuple, dict, list, none } kind = none;
  std::int64_t i = 0;
  double r = 0;
  std::string s;
  std::vector<Value> items;          // tuple, list
  // The two vectors run in parallel: weights[e] belongs to keys[e], so both must grow together.
  std::vector<Value> keys, weights;  // dict, keys unique by construction
};

Value make(Value::Kind kind) {
  Value v;
  v.kind = kind;
  return v;
}
Value integerValue(std::int64_t i) {
  Value v = make(Value::integer);
  v.i = i;
  return v;
}
Value realValue(double r) {
  Value v = make(Value::real);
  v.r = r;
  return v;
}

// Five of the 256 byte values select an edge case and the rest give 0 to 7. Two edges lie outside
// 32 bits on purpose: 2^32 + 2 becomes 2 and -2^40 becomes 0 in narrowed, so keys that differ here
// can coincide after conversion.
std::int64_t integer(FuzzedDataProvider& in) {
  static const std::int64_t edge[] = {-1, INT32_MAX, INT32_MIN, (std::int64_t{1} << 32) + 2, -(std::int64_t{1} << 40)};
  std::uint8_t pick = in.ConsumeIntegral<std::uint8_t>();
  if (pick < sizeof(edge) / sizeof(edge[0])) return edge[pick];
  return pick % 8;
}

Value decode(FuzzedDataProvider& in, int depth);

// Mostly the forms pmfs take: int or tuple keys, float weights.
Value decodeKey(FuzzedDataProvider& in, int depth) {
  // One key in eight may be of any kind, which gives the conversion keys to refuse.
  if (in.ConsumeIntegralInRange<int>(0, 7) == 0) return decode(in, depth);
  if (in.ConsumeBool()) return integerValue(integer(in));
  Value key = make(Value::tuple);
  std::int32_t n = in.ConsumeIntegralInRange<std::int32_t>(0, 4);
  for (std::int32_t k = 0; k < n; ++k) key.items.push_back(integerValue(integer(in)));
  return key;
}

// Compares the 64-bit values, before any narrowing, so 2 and 2^32 + 2 count as different keys.
bool sameKey(const Value& a, const Value& b) {
  if (a.kind != b.kind) return false;
  if (a.kind == Value::integer) return a.i == b.i;
  // Only tuples of equal length go on to the loop. Everything else is settled here: none equals
  // none, and tuples of different length are unequal.
  if (a.kind != Value::tuple || a.items.size() != b.items.size()) return a.kind == Value::none;
  for (std::size_t k = 0; k < a.items.size(); ++k)
    if (!sameKey(a.items[k], b.items[k])) return false;
  return true;
}

Value decode(FuzzedDataProvider& in, int depth) {
  // From depth 4 on only the leaf kinds 0 to 2 are drawn, which ends the recursion. Kinds 4 and 5
  // both fall to the default branch, so a dict is twice as likely as a tuple or a list.
  int kind = in.ConsumeIntegralInRange<int>(0, depth >= 4 ? 2 : 6);
  switch (kind) {
    case 0:
      return integerValue(integer(in));
    case 1: {
      double w = hulvo_fuzz::weight(in);
      // One real in sixteen is NaN or infinite, so that the finiteness test in weightOf is
      // exercised.
      if (in.ConsumeIntegralInRange<int>(0, 15) == 0) w = in.ConsumeBool() ? NAN : INFINITY;
      return realValue(w);
    }
    case 2: {
      Value v = make(Value::text);
      v.s = in.ConsumeBool() ? "alpha" : "beta";
      return v;
    }
    case 3:
    case 6: {
      Value v = make(kind == 3 ? Value::tuple : Value::list);
      std::int32_t n = in.ConsumeIntegralInRange<std::int32_t>(0, 4);
      for (std::int32_t k = 0; k < n; ++k) v.items.push_back(decode(in, depth + 1));
      return v;
    }
    default: {
      Value v = make(Value::dict);
      std::int32_t n = in.ConsumeIntegralInRange<std::int32_t>(0, 6);
      for (std::int32_t k = 0; k < n; ++k) {
        Value key = decodeKey(in, depth + 1);
        Value weight =
            in.ConsumeIntegralInRange<int>(0, 7) == 0 ? decode(in, depth + 1) : realValue(hulvo_fuzz::weight(in));
        bool fresh = true;
        for (std::size_t e = 0; e < v.keys.size(); ++e)
          if (sameKey(v.keys[e], key)) {
            // For example, 3: 0.2, 5: 0.1, 3: 0.4 becomes 3: 0.4, 5: 0.1. The position matters
            // because pmfOf chooses the conversion by the first key.
            v.weights[e] = weight;  // a dict keeps the first position and the last value
            fresh = false;
          }
        if (fresh) {
          v.keys.push_back(std::move(key));
          v.weights.push_back(std::move(weight));
        }
      }
      return v;
    }
  }
}

// Mostly well-formed pmfs: dicts with int keys, dicts with tuple keys of one
// length, tuples of pmfs; now and then anything at all.
Value decodePmf(FuzzedDataProvider& in, int depth) {
  // Picks 0 to 5 give integer keys, 6 to 9 tuple keys of one shared length from 1 to 3, 10 and 11
  // a tuple of pmfs, and 12 anything.
  int pick = in.ConsumeIntegralInRange<int>(0, 12);
  if (pick == 12 || depth >= 4) return decode(in, depth);
  if (pick >= 10) {
    Value v = make(Value::tuple);
    std::int32_t n = in.ConsumeIntegralInRange<std::int32_t>(0, 3);
    for (std::int32_t k = 0; k < n; ++k) v.items.push_back(decodePmf(in, depth + 1));
    return v;
  }
  std::int32_t d = pick < 6 ? 0 : in.ConsumeIntegralInRange<std::int32_t>(1, 3);
  Value v = make(Value::dict);
  std::int32_t n = in.ConsumeIntegralInRange<std::int32_t>(1, 6);
  for (std::int32_t k = 0; k < n; ++k) {
    Value key;
    if (d == 0) {
      key = integerValue(in.ConsumeIntegralInRange<std::int32_t>(0, 9));
    } else {
      key = make(Value::tuple);
      for (std::int32_t c = 0; c < d; ++c)
        key.items.push_back(integerValue(in.ConsumeIntegralInRange<std::int32_t>(0, 5)));
    }
    bool fresh = true;
    for (const Value& existing : v.keys) fresh = fresh && !sameKey(existing, key);
    // Unlike decode, a repeated key is dropped and the first weight stays. The first key drawn is
    // always new, so the dict is never empty.
    if (!fresh) continue;
    v.keys.push_back(std::move(key));
    v.weights.push_back(realValue(hulvo_fuzz::weight(in)));
  }
  return v;
}

// A non-empty list of `element`s, now and then anything at all.
template <class Element>
Value decodeList(FuzzedDataProvider& in, Element element) {
  // The arbitrary value starts at depth 1 and may still turn out to be a list, even an empty one,
  // which the array conversions refuse.
  if (in.ConsumeIntegralInRange<int>(0, 15) == 0) return decode(in, 1);
  Value v = make(Value::list);
  std::int32_t n = in.ConsumeIntegralInRange<std::int32_t>(1, 4);
  // The element callback draws from the same input; passing a callback that itself calls
  // decodeList yields a list of lists, the matrix form.
  for (std::int32_t k = 0; k < n; ++k) v.items.push_back(element());
  return v;
}

// ---- conversion, as the host converts the interpreter's objects

std::int32_t narrowed(const Value& v) {
  if (v.kind != Value::integer) fail(msg::invalidValue);
  // Keeps the low 32 bits, so values out of range wrap instead of being refused: 2^32 + 2 gives 2.
  // Going through unsigned types makes the reduction modulo 2^32 explicit.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(v.i)));
}

// Integers are accepted as weights too. Negative and zero weights pass; what becomes of them is up
// to the caller. The code relies on fail not returning, since w has no value after the last
// branch.
double weightOf(const Value& v) {
  double w;
  if (v.kind == Value::real) {
    w = v.r;
  } else if (v.kind == Value::integer) {
    w = static_cast<double>(v.i);
  } else {
    fail(msg::invalidValue);
  }
  if (!std::isfinite(w)) fail(msg::invalidValue);
  return w;
}

// Converts one value recursively: a tuple becomes a compound record, a dict a simple or joint pmf.
// A failure at any level abandons the whole conversion, and the records allocated so far are left
// for the caller's release.
Pmf* pmfOf(HObject* h, const Value& v, std::int32_t nesting) {
  if (v.kind == Value::tuple) {
    // nesting counts the enclosing tuples, so the limit applies to compound levels and is tested
    // before anything is allocated for this level. An empty tuple is accepted and gives a compound
    // of count 0.
    if (nesting >= maxPmfDepth) fail(msg::invalidValue);
    Pmf* pmf = allocateCompoundPmf(h, static_cast<std::int32_t>(v.items.size()));
    for (std::size_t k = 0; k < v.items.size(); ++k) components(pmf)[k] = pmfOf(h, v.items[k], nesting + 1);
    return pmf;
  }
  if (v.kind != Value::dict) fail(msg::invalidValue);
  if (v.keys.empty()) fail(msg::emptyDictionary);
  // The first key alone decides the form; later keys must follow it. A tuple after an integer
  // first key is refused by narrowed, an integer after a tuple first key by the length and kind
  // test below.
  const Value& firstKey = v.keys.front();
  if (firstKey.kind == Value::integer) {
    SimpleAccumulator accumulator(h);
    for (std::size_t e = 0; e < v.keys.size(); ++e) {
      // The weight is checked before the key. Here every key is checked, even one whose weight is
      // zero, and the weight goes on uncapped. Distinct dict keys that narrow to the same value
      // are put in one after another.
      double w = weightOf(v.weights[e]);
      accumulator.putSingle(w, narrowed(v.keys[e]));
    }
    return accumulator.toPmf();
  }
  if (firstKey.kind != Value::tuple) fail(msg::invalidValue);
  auto d = static_cast<std::int32_t>(firstKey.items.size());
  if (d < 1) fail(msg::invalidValue);
  JointAccumulator accumulator(h, d);
  for (std::size_t e = 0; e < v.keys.size(); ++e) {
    const Value& key = v.keys[e];
    double w = weightOf(v.weights[e]);
    // The skip comes before the key test, so an entry without positive weight may have a key of
    // the wrong kind or length and the dict is still accepted. Its weight must be finite all the
    // same.
    if (w <= 0) continue;
    if (key.kind != Value::tuple || static_cast<std::int32_t>(key.items.size()) != d) fail(msg::invalidValue);
    // Descends one accumulator per coordinate, and the last coordinate takes the weight. For d = 3
    // and key (4, 1, 7): include 4, go to child 4, include 1, go to child 1, then put the weight
    // at 7. With d = 1 the loop does not run and the outer accumulator takes the weight itself.
    Accumulator* current = &accumulator;
    for (std::int32_t k = 0; k < d - 1; ++k) {
      auto* joint = static_cast<JointAccumulator*>(current);
      std::int32_t value = narrowed(key.items[k]);
      joint->include(value);
      current = joint->child(value);
    }
    // Weights above 1 are cut to 1 in the joint form, so 2.5 is put in as 1.0.
    current->putSingle(w > 1.0 ? 1.0 : w, narrowed(key.items[d - 1]));
  }
  return accumulator.toPmf();
}

PmfArray* pmfArrayOf(HObject* h, const Value& v) {
  if (v.kind != Value::list || v.items.empty()) fail(msg::invalidValue);
  PmfArray* array = allocatePmfArray(h, static_cast<std::int32_t>(v.items.size()));
  // Nesting starts again at 0 for each element: being in an array does not use up compound depth.
  for (std::size_t k = 0; k < v.items.size(); ++k) array->elements()[k] = pmfOf(h, v.items[k], 0);
  return array;
}

PmfMatrix* pmfMatrixOf(HObject* h, const Value& v) {
  if (v.kind != Value::list || v.items.empty()) fail(msg::invalidValue);
  PmfMatrix* matrix = allocatePmfMatrix(h, static_cast<std::int32_t>(v.items.size()), 0);
  // Each row is converted on its own, so rows may differ in length; an empty row is refused by
  // pmfArrayOf.
  for (std::size_t k = 0; k < v.items.size(); ++k) matrix->rows()[k] = pmfArrayOf(h, v.items[k]);
  return matrix;
}

// ---- checks

// A shape: 0 simple, d >= 2 joint of dimension d, -1 compound of `dims`.
struct Shape {
  // dims is filled only for kind -1. Its entries use another code: 1 means a simple component, and
  // d >= 2 a joint one of dimension d.
  std::int32_t kind;
  std::vector<std::int32_t> dims;
};

Shape shape(FuzzedDataProvider& in) {
  std::int32_t kind = in.ConsumeIntegralInRange<std::int32_t>(-1, 4);
  // Dimension 1 is folded into the simple shape, which is therefore drawn twice as often as each
  // of the others.
  if (kind == 1) kind = 0;
  Shape s{kind, {}};
  if (kind == -1) {
    std::int32_t n = in.ConsumeIntegralInRange<std::int32_t>(0, 3);
    // A 0 here asks for a joint component of dimension 0, which pmfOf never sets out to build, so
    // it tests a refusal.
    for (std::int32_t k = 0; k < n; ++k) s.dims.push_back(in.ConsumeIntegralInRange<std::int32_t>(0, 4));
  }
  return s;
}

bool componentFits(const Pmf* p, std::int32_t d) {
  if (d == 1) return p->kind == simpleKind;
  return p->kind == jointKind && p->joint.dimension == d;
}

// The plain predicate the library's checks are compared with. It reads the record's tags directly
// and calls none of the confirm functions, so the two sides stay independent.
bool fits(const Pmf* p, const Shape& s) {
  if (s.kind == 0) return p->kind == simpleKind;
  if (s.kind > 0) return p->kind == jointKind && p->joint.dimension == s.kind;
  // The count is compared first, which keeps the loop below within both the components and dims.
  if (p->kind != compoundKind || p->compound.count != static_cast<std::int32_t>(s.dims.size())) return false;
  for (std::size_t k = 0; k < s.dims.size(); ++k)
    if (!componentFits(components(p)[k], s.dims[k])) return false;
  return true;
}

// Tests both directions: a fitting shape must raise nothing, and any other must fail with the
// invalidValue message in particular, not just with some error.
template <class Check>
void expectAccepts(bool accepts, Check check) {
  const char* error = hulvo_fuzz::thrownMessage(check);
  expect(accepts ? error == nullptr : hulvo_fuzz::sameMessage(error, msg::invalidValue),
         "shape check disagrees with the shape");
}

void checkShape(Pmf* p, const Shape& s) {
  const auto count = static_cast<std::int32_t>(s.dims.size());
  if (s.kind == 0) expectAccepts(fits(p, s), [&] { confirmSimplePmf(p); });
  if (s.kind > 0) expectAccepts(fits(p, s), [&] { confirmJointPmf(p, s.kind); });
  if (s.kind < 0) expectAccepts(fits(p, s), [&] { confirmCompoundPmf(p, count, s.dims.data()); });
}

void checkShape(PmfArray* a, const Shape& s) {
  // One misfitting element is enough to make the expected answer a refusal, wherever it stands in
  // the array.
  bool all = true;
  for (std::int32_t k = 0; k < a->length; ++k) all = all && fits(a->elements()[k], s);
  const auto count = static_cast<std::int32_t>(s.dims.size());
  if (s.kind == 0) expectAccepts(all, [&] { confirmSimplePmfArray(a); });
  if (s.kind > 0) expectAccepts(all, [&] { confirmJointPmfArray(a, s.kind); });
  if (s.kind < 0) expectAccepts(all, [&] { confirmCompoundPmfArray(a, count, s.dims.data()); });
}

void checkShape(PmfMatrix* m, const Shape& s) {
  bool all = true;
  for (std::int32_t r = 0; r < m->length; ++r)
    for (std::int32_t k = 0; k < m->rows()[r]->length; ++k) all = all && fits(m->rows()[r]->elements()[k], s);
  const auto count = static_cast<std::int32_t>(s.dims.size());
  if (s.kind == 0) expectAccepts(all, [&] { confirmSimplePmfMatrix(m); });
  if (s.kind > 0) expectAccepts(all, [&] { confirmJointPmfMatrix(m, s.kind); });
  if (s.kind < 0) expectAccepts(all, [&] { confirmCompoundPmfMatrix(m, count, s.dims.data()); });
}

struct Sample {
  std::vector<std::int32_t> point;
  double probability;
};

// Records each point the enumerator reports, in the order reported, so that checkEnumeration can
// compare the two sequences index by index.
class Collect final : public SampleEnumerator {
 public:
  explicit Collect(Pmf* pmf) : SampleEnumerator(pmf) {}
  std::vector<Sample> samples;

 private:
  void recordSample() override {
    // The entry at depth holds the product over all variables. The coordinates are read from index
    // 1, since path[0] stands before the first variable.
    Sample s{{}, path[depth].probability};
    for (std::int32_t k = 1; k <= depth; ++k) s.point.push_back(path[k].value);
    samples.push_back(s);
  }
};

// The points of positive probability in lexicographic order, each with the
// product of its factors taken from the last variable's factor times the
// product so far.
void walk(Pmf* pmf, std::vector<std::int32_t>& prefix, double probability, std::vector<Sample>& out) {
  // A joint record keeps its first variable in a simple marginal, whose entry k goes with
  // conditionals(pmf)[k]. A simple pmf serves as its own marginal.
  Pmf* q = pmf->kind == jointKind ? pmf->joint.marginal : pmf;
  for (std::int32_t k = 0; k < q->simple.length; ++k) {
    double x = probabilities(q)[k];
    if (x <= 0) continue;
    // Entry k stands for the value offset + k: with offset 3, entry 2 is the value 5. The push is
    // undone after the branch, so prefix is back to its old length for the next entry.
    prefix.push_back(q->simple.offset + k);
    if (pmf->kind == jointKind) {
      // The grouping matters because floating-point products are not associative. Factors a, b, c
      // give c * (b * (a * 1.0)); another grouping could differ in the last bit and fail the exact
      // comparison.
      walk(conditionals(pmf)[k], prefix, x * probability, out);
    } else {
      out.push_back({prefix, x * probability});
    }
    prefix.pop_back();
  }
}

void checkEnumeration(Pmf* pmf) {
  if (pmf->kind == compoundKind) {
    // A compound has no joint enumeration here; each component is checked by itself, down through
    // nested compounds.
    for (std::int32_t k = 0; k < pmf->compound.count; ++k) checkEnumeration(components(pmf)[k]);
    return;
  }
  Collect collect(pmf);
  collect.run();
  std::vector<Sample> expected;
  std::vector<std::int32_t> prefix;
  walk(pmf, prefix, 1.0, expected);
  // The sizes are compared first because the loop indexes both vectors up to the expected size.
  expect(collect.samples.size() == expected.size(), "enumeration misses or repeats points");
  for (std::size_t k = 0; k < expected.size(); ++k)
    expect(collect.samples[k].point == expected[k].point && collect.samples[k].probability == expected[k].probability,
           "enumeration differs from the records");
}

void checkInterfaceTables(FuzzedDataProvider& in) {
  static void (*const functions[])() = {[] {}, [] {}, [] {}};
  // The repeated and the empty name, together with random pointers, produce tables with
  // duplicates, where it matters which entry a lookup returns.
  static const char* const names[] = {"alpha", "beta", "", "alpha"};
  std::int32_t n = in.ConsumeIntegralInRange<std::int32_t>(0, 6);
  std::vector<InterfaceValue> pointers;
  std::vector<const char*> entryNames;
  std::vector<std::int32_t> signatures;
  for (std::int32_t k = 0; k < n; ++k) {
    std::int32_t f = in.ConsumeIntegralInRange<std::int32_t>(0, 3);
    pointers.push_back(f == 3 ? nullptr : functions[f]);
    entryNames.push_back(names[in.ConsumeIntegralInRange<std::int32_t>(0, 3)]);
    signatures.push_back(in.ConsumeIntegralInRange<std::int32_t>(0, 2));
  }
  HObject h{};
  initializeArena(&h, n, pointers.data(), entryNames.data(), signatures.data());
  for (int lookup = 0; lookup < 4; ++lookup) {
    std::int32_t f = in.ConsumeIntegralInRange<std::int32_t>(0, 3);
    InterfaceValue p = f == 3 ? nullptr : functions[f];
    // The name expected when no entry holds the pointer. A null pointer is looked up like any
    // other and can be found, as the table may contain one.
    const char* name = "0";
    // Scanning downwards leaves the lowest matching index in place, so the first entry of the
    // table must win. With the pointer at entries 1 and 4, the name of entry 1 is expected.
    for (std::int32_t k = n - 1; k >= 0; --k)
      if (pointers[k] == p) name = entryNames[k];
    expect(std::string(functionNameFromPointer(&h, p)) == name, "name lookup differs from a scan");
    std::int32_t signature = in.ConsumeIntegralInRange<std::int32_t>(0, 2);
    const char* wanted = names[in.ConsumeIntegralInRange<std::int32_t>(0, 3)];
    InterfaceValue found = nullptr;
    // Again the first entry wins, but signature and name must both match. A null result can mean
    // no match or a first match that holds a null pointer.
    for (std::int32_t k = n - 1; k >= 0; --k)
      if (signatures[k] == signature && std::string(entryNames[k]) == wanted) found = pointers[k];
    expect(functionPointerFromName(&h, signature, wanted) == found, "pointer lookup differs from a scan");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  checkInterfaceTables(in);
  HObject h{};
  initializeArena(&h, 0, nullptr, nullptr, nullptr);
  int form = in.ConsumeIntegralInRange<int>(0, 2);
  Shape expected = shape(in);
  auto pmf = [&] { return decodePmf(in, 0); };
  auto row = [&] { return decodeList(in, pmf); };
  // The value is decoded completely before conversion starts, so how many input bytes are used
  // does not depend on where a conversion fails.
  Value value = form == 0 ? decodePmf(in, 0) : form == 1 ? decodeList(in, pmf) : decodeList(in, row);
  // One set serves all reachableCharge calls of this input, carrying what was already visited from
  // one element to the next.
  std::set<const void*> seen;
  std::uint64_t reachable = 0;
  try {
    if (form == 0) {
      Pmf* pmf = pmfOf(&h, value, 0);
      checkShape(pmf, expected);
      checkEnumeration(pmf);
      // Flagging has to come before the release below, which keeps only what a flag reached.
      flag(pmf);
      reachable = hulvo_fuzz::reachableCharge(pmf, seen);
    } else if (form == 1) {
      PmfArray* array = pmfArrayOf(&h, value);
      checkShape(array, expected);
      for (std::int32_t k = 0; k < array->length; ++k) checkEnumeration(array->elements()[k]);
      flag(array);
      // The array's own charge is 32 plus 8 per element, so 56 for three elements; the pmfs are
      // added on top.
      reachable = 32 + 8 * static_cast<std::uint64_t>(array->length);
      for (std::int32_t k = 0; k < array->length; ++k)
        reachable += hulvo_fuzz::reachableCharge(array->elements()[k], seen);
    } else {
      PmfMatrix* matrix = pmfMatrixOf(&h, value);
      checkShape(matrix, expected);
      flag(matrix);
      // The matrix and each of its rows are charged by the same formula. Rows of length 1 and 3
      // give 48 + 40 + 56 = 144 before the pmfs.
      reachable = 32 + 8 * static_cast<std::uint64_t>(matrix->length);
      for (std::int32_t r = 0; r < matrix->length; ++r) {
        PmfArray* row = matrix->rows()[r];
        reachable += 32 + 8 * static_cast<std::uint64_t>(row->length);
        for (std::int32_t k = 0; k < row->length; ++k)
          reachable += hulvo_fuzz::reachableCharge(row->elements()[k], seen);
      }
    }
  } catch (const CException&) {
    // A refused container: whatever it built is unreachable.
    release(&h);
    // Nothing was flagged on this path, and the accumulators of pmfOf were already destroyed while
    // the exception unwound, so one sweep must bring the use to zero.
    expect(h.currentMemoryUse == 0, "a refused conversion left charges behind");
    return 0;
  }
  release(&h);  // keeps what the flags reached, and clears the marks
  expect(h.currentMemoryUse == reachable, "charges differ from the reachable records");
  // The first release cleared the marks and nothing is flagged again, so this one must free the
  // records that the first one kept.
  release(&h);
  expect(h.currentMemoryUse == 0, "the sweep left blocks behind");
  return 0;
}
