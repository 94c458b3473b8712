// Arrays, matrices and interface values between the embedded interpreter and
// arena records: both directions for every kind, the refusals, the charges,
// lookups in interface tables of the test's own, and interpreter allocation
// failures while building results.
#include "host/container_convert.h"

#include <functional>
#include <string>
#include <vector>

#include "testing/test_support.h"

namespace hulvo {
namespace {

// Fixture that adds an embedded interpreter to the arena of its base class. Expected values and
// inputs are written as Python expressions, so a test reads as a comparison between a record and a
// literal. The interpreter is not shut down between suites.
class ContainerConversion : public hulvo_test::ArenaTest {
 protected:
  static void SetUpTestSuite() {
    // The derived fixture inherits this function, so it can run again with the interpreter already
    // up. The argument 0 keeps Python from installing its signal handlers in the test process.
    if (!Py_IsInitialized()) Py_InitializeEx(0);
  }
  void TearDown() override {
    // An error left set by a test fails that test here, and is then cleared so that it cannot
    // disturb the next one in the same interpreter.
    EXPECT_FALSE(PyErr_Occurred());
    PyErr_Clear();
    hulvo_test::ArenaTest::TearDown();
  }
  // A new reference to the value of a Python expression (a few statements
  // before it may define names).
  static PyObject* eval(const char* expression, const char* setup = "") {
    // A new dictionary for each call keeps the names defined by one setup from reaching another
    // expression. The setup runs first, in the same dictionary, so the expression can use what it
    // defines.
    PyRef globals(PyDict_New());
    PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins());
    PyRef ran(PyRun_String(setup, Py_file_input, globals.get(), globals.get()));
    PyObject* result = PyRun_String(expression, Py_eval_input, globals.get(), globals.get());
    // Printing also clears the error, so a mistake in an expression shows as a traceback and a
    // null result.
    if (result == nullptr) PyErr_Print();
    return result;
  }
  // Uses Python equality, under which True == 1 == 1.0, so tests that care about an element's type
  // check it separately. A null object and a comparison that raises (-1) both count as unequal.
  static bool equals(PyObject* object, const char* expression) {
    PyRef expected(eval(expression));
    return object != nullptr && PyObject_RichCompareBool(object, expected.get(), Py_EQ) == 1;
  }
  static std::string repr(PyObject* object) {
    PyRef text(PyObject_Repr(object));
    return text.get() == nullptr ? "<no repr>" : PyUnicode_AsUTF8(text.get());
  }
  // The message with which converting the value of `expression` fails.
  template <class Convert>
  const char* refusal(const char* expression, Convert convert) {
    PyRef object(eval(expression));
    return hulvo_test::thrownMessage([&] { convert(object.get()); });
  }
};

// ---- outgoing

TEST_F(ContainerConversion, ArraysBecomeListsInElementOrder) {
  // 2147483647 is the largest 32-bit signed value, the upper edge of what an element can hold.
  PyRef ints(IntArray_toPy(&h, initializeIntArray(&h, {3, -1, 2147483647})));
  EXPECT_TRUE(equals(ints.get(), "[3, -1, 2147483647]")) << repr(ints.get());
  PyRef reals(RealArray_toPy(&h, initializeRealArray(&h, {0.5, -2.0})));
  EXPECT_TRUE(equals(reals.get(), "[0.5, -2.0]"));
  // The comparison above would also accept the int -2, so the type is checked as well.
  EXPECT_TRUE(PyFloat_CheckExact(PyList_GET_ITEM(reals.get(), 1)));
  // A byte of 7 must come out as True itself; since True == 1, the check below makes sure that it
  // is a bool and not the int 1.
  PyRef booleans(BooleanArray_toPy(&h, initializeBooleanArray(&h, {0, 1, 7})));
  EXPECT_TRUE(equals(booleans.get(), "[False, True, True]"));
  EXPECT_TRUE(PyBool_Check(PyList_GET_ITEM(booleans.get(), 2)));

  // The third slot is left unfilled on purpose and must come out as None.
  PmfArray* pmfs = allocatePmfArray(&h, 3);
  pmfs->elements()[0] = createAtomicSimplePmf(&h, 4);
  pmfs->elements()[1] = defaultJointPmf(&h, 2);
  PyRef pmfList(PmfArray_toPy(&h, pmfs));
  EXPECT_TRUE(equals(pmfList.get(), "[{4: 1.0}, {(0, 0): 1.0}, None]")) << repr(pmfList.get());
}

TEST_F(ContainerConversion, MatricesBecomeListsOfRowLists) {
  PyRef ints(IntMatrix_toPy(&h, initializeIntMatrix(&h, {{1, 2, 3}, {4}})));
  EXPECT_TRUE(equals(ints.get(), "[[1, 2, 3], [4]]"));
  PyRef reals(RealMatrix_toPy(&h, createRealMatrix(&h, 2, 2)));
  EXPECT_TRUE(equals(reals.get(), "[[0.0, 0.0], [0.0, 0.0]]"));
  PyRef booleans(BooleanMatrix_toPy(&h, initializeBooleanMatrix(&h, {{1}, {0, 1}})));
  EXPECT_TRUE(equals(booleans.get(), "[[True], [False, True]]"));
  PyRef pmfs(PmfMatrix_toPy(&h, initializePmfMatrix(&h, {{createAtomicSimplePmf(&h, 2)}})));
  EXPECT_TRUE(equals(pmfs.get(), "[[{2: 1.0}]]"));
  // Rows not filled yet are None.
  PyRef holes(IntMatrix_toPy(&h, createIntMatrix(&h, 2, 0)));
  // With 0 as the last argument no rows were made, so the slots read as None and not as empty
  // lists.
  EXPECT_TRUE(equals(holes.get(), "[None, None]"));
}

TEST_F(ContainerConversion, OutgoingListsAreFreshAndAllocateNothingInTheArena) {
  IntArray* array = initializeIntArray(&h, {5, 6});
  std::uint64_t used = h.currentMemoryUse;
  PyRef first(IntArray_toPy(&h, array));
  PyRef second(IntArray_toPy(&h, array));
  // Two conversions have run, and neither the scratch copies nor the lists may be charged to the
  // arena.
  EXPECT_EQ(h.currentMemoryUse, used);
  EXPECT_NE(first.get(), second.get());
  // Changing the first list must reach neither the record nor the second list. PyList_SetItem
  // takes over the reference to the new int, so nothing is left to drop.
  PyList_SetItem(first.get(), 0, PyLong_FromLong(9));
  EXPECT_EQ(array->elements()[0], 5);
  EXPECT_TRUE(equals(second.get(), "[5, 6]"));
}

// ---- incoming

TEST_F(ContainerConversion, ElementsConvertAsTheScalarConverters) {
  // 2**40 + 3 keeps only its low 32 bits; as 2**40 is a multiple of 2**32, 3 remains. The
  // temporary PyRef lives to the end of the statement, so the list outlasts its conversion.
  IntArray* ints = IntArray_fromPy(&h, PyRef(eval("[1, True, -7, 2**40 + 3]")).get());
  EXPECT_EQ(std::vector<std::int32_t>(ints->elements(), ints->elements() + ints->length),
            (std::vector<std::int32_t>{1, 1, -7, 3}));
  RealArray* reals = RealArray_fromPy(&h, PyRef(eval("[1, 0.5, True]")).get());
  EXPECT_EQ(std::vector<double>(reals->elements(), reals->elements() + reals->length),
            (std::vector<double>{1.0, 0.5, 1.0}));
  // The truth of the whole value counts, not of a narrowed one: the low 64 bits of 2**70 are all
  // zero, yet it reads as true.
  BooleanArray* booleans = BooleanArray_fromPy(&h, PyRef(eval("[0, 1, 2, -1, False, 2**70]")).get());
  EXPECT_EQ(std::vector<int>(booleans->elements(), booleans->elements() + booleans->length),
            (std::vector<int>{0, 1, 1, 1, 0, 1}));
  // The form of an element decides its kind: int keys give a simple pmf, tuple keys a joint one,
  // and a tuple of dictionaries a compound one.
  PmfArray* pmfs = PmfArray_fromPy(&h, PyRef(eval("[{0: 1.0}, {(1, 2): 3.0}, ({5: 1.0},)]")).get());
  ASSERT_EQ(pmfs->length, 3);
  EXPECT_EQ(pmfs->elements()[0]->kind, simpleKind);
  EXPECT_EQ(pmfs->elements()[1]->kind, jointKind);
  EXPECT_EQ(pmfs->elements()[2]->kind, compoundKind);
  // A subclass of list is a list.
  IntArray* sub = IntArray_fromPy(&h, PyRef(eval("L([4, 5])", "class L(list): pass")).get());
  EXPECT_EQ(sub->length, 2);
  EXPECT_EQ(sub->elements()[1], 5);
}

// Each sum adds a fixed part per record to the space of its elements. [[1, 2, 3], [4]] costs 32 +
// 8 * 2 = 48 for the matrix, 28 + 12 = 40 for the first row and 28 + 4 = 32 for the second, 120 in
// all; a row made early and then replaced would show up as an excess.
TEST_F(ContainerConversion, ArraysAreChargedAsTheirCreationOperations) {
  struct Case {
    const char* list;
    std::uint64_t bytes;
    std::function<void(PyObject*)> convert;
  };
  const std::vector<Case> cases = {
      {"[1, 2, 3]", 28 + 4 * 3, [&](PyObject* o) { IntArray_fromPy(&h, o); }},
      {"[1.0, 2.0]", 32 + 8 * 2, [&](PyObject* o) { RealArray_fromPy(&h, o); }},
      {"[1, 0, 1, 1, 0]", 28 + 5, [&](PyObject* o) { BooleanArray_fromPy(&h, o); }},
      {"[{3: 1.0}]", 32 + 8 + 48, [&](PyObject* o) { PmfArray_fromPy(&h, o); }},
      {"[[1, 2, 3], [4]]", 32 + 8 * 2 + (28 + 4 * 3) + (28 + 4), [&](PyObject* o) { IntMatrix_fromPy(&h, o); }},
      {"[[0.5], [1.0, 2.0]]", 32 + 8 * 2 + (32 + 8) + (32 + 16), [&](PyObject* o) { RealMatrix_fromPy(&h, o); }},
      {"[[True]]", 32 + 8 + 29, [&](PyObject* o) { BooleanMatrix_fromPy(&h, o); }},
      {"[[{0: 1.0}, {1: 1.0}]]", 32 + 8 + (32 + 16) + 2 * 48, [&](PyObject* o) { PmfMatrix_fromPy(&h, o); }},
  };
  for (const Case& c : cases) {
    PyRef object(eval(c.list));
    // The charge is taken as a difference because the records of earlier cases are still in the
    // arena.
    std::uint64_t before = h.currentMemoryUse;
    c.convert(object.get());
    EXPECT_EQ(h.currentMemoryUse - before, c.bytes) << c.list;
  }
}

TEST_F(ContainerConversion, MatrixRowsMayDifferInLengthAndConvertBack) {
  for (const char* form : {"[[1, 2, 3], [4]]", "[[7]]", "[[0], [1, 2], [3, 4, 5]]"}) {
    IntMatrix* matrix = IntMatrix_fromPy(&h, PyRef(eval(form)).get());
    PyRef back(IntMatrix_toPy(&h, matrix));
    EXPECT_TRUE(equals(back.get(), form)) << form;
  }
  IntMatrix* matrix = IntMatrix_fromPy(&h, PyRef(eval("[[1, 2, 3], [4]]")).get());
  EXPECT_EQ(matrix->length, 2);
  EXPECT_EQ(matrix->rows()[0]->length, 3);
  EXPECT_EQ(matrix->rows()[1]->length, 1);
  PyRef reals(RealMatrix_toPy(&h, RealMatrix_fromPy(&h, PyRef(eval("[[1, 0.25], [2]]")).get())));
  EXPECT_TRUE(equals(reals.get(), "[[1.0, 0.25], [2.0]]"));
  PyRef booleans(BooleanMatrix_toPy(&h, BooleanMatrix_fromPy(&h, PyRef(eval("[[0, 3], [1]]")).get())));
  EXPECT_TRUE(equals(booleans.get(), "[[False, True], [True]]"));
  // The weights come back normalised: 2.0 and 2.0 sum to 4.0, so each becomes 0.5, and the
  // expected text differs from the input.
  PyRef pmfs(PmfMatrix_toPy(&h, PmfMatrix_fromPy(&h, PyRef(eval("[[{1: 2.0, 3: 2.0}], [{(0, 1): 1.0}]]")).get())));
  EXPECT_TRUE(equals(pmfs.get(), "[[{1: 0.5, 3: 0.5}], [{(0, 1): 1.0}]]")) << repr(pmfs.get());
}

TEST_F(ContainerConversion, UnacceptableContainersAndElementsAreRefused) {
  using Convert = std::function<void(PyObject*)>;
  const std::vector<std::pair<const char*, Convert>> arrays = {
      {"int", [&](PyObject* o) { IntArray_fromPy(&h, o); }},
      {"real", [&](PyObject* o) { RealArray_fromPy(&h, o); }},
      {"boolean", [&](PyObject* o) { BooleanArray_fromPy(&h, o); }},
      {"pmf", [&](PyObject* o) { PmfArray_fromPy(&h, o); }},
      {"interface", [&](PyObject* o) { InterfaceArray_fromPy(&h, o, 0); }},
  };
  const std::vector<std::pair<const char*, Convert>> matrices = {
      {"int", [&](PyObject* o) { IntMatrix_fromPy(&h, o); }},
      {"real", [&](PyObject* o) { RealMatrix_fromPy(&h, o); }},
      {"boolean", [&](PyObject* o) { BooleanMatrix_fromPy(&h, o); }},
      {"pmf", [&](PyObject* o) { PmfMatrix_fromPy(&h, o); }},
      {"interface", [&](PyObject* o) { InterfaceMatrix_fromPy(&h, o, 0); }},
  };
  // The shared length check refuses all of these before it reads an element, so the same forms
  // serve every kind. The tuple and the str are sequences, but not lists.
  for (const auto& [kind, convert] : arrays)
    for (const char* form : {"[]", "(1, 2)", "None", "{0: 1.0}", "'ab'"})
      EXPECT_STREQ(refusal(form, convert), msg::invalidValue) << kind << " array of " << form;
  // [[1], []] is refused at different points: the pmf and interface kinds already stop at the
  // element 1, the others at the empty second row. The message is the same.
  for (const auto& [kind, convert] : matrices)
    for (const char* form : {"[]", "[[]]", "[[1], []]", "[(1, 2)]", "((1,),)", "[1]"})
      EXPECT_STREQ(refusal(form, convert), msg::invalidValue) << kind << " matrix of " << form;

  auto ints = [&](PyObject* o) { IntArray_fromPy(&h, o); };
  auto reals = [&](PyObject* o) { RealArray_fromPy(&h, o); };
  auto pmfs = [&](PyObject* o) { PmfArray_fromPy(&h, o); };
  // A float is refused as an int element even when its value is whole.
  EXPECT_STREQ(refusal("[1, 2.0]", ints), msg::invalidValue);
  EXPECT_STREQ(refusal("[1, '2']", ints), msg::invalidValue);
  // Unlike 2**40 + 3, which is accepted and cut to 32 bits, 2**64 is refused outright.
  EXPECT_STREQ(refusal("[2**64]", ints), msg::invalidValue);
  EXPECT_STREQ(refusal("[0.5, None]", reals), msg::invalidValue);
  EXPECT_STREQ(refusal("[1.0, '1']", reals), msg::invalidValue);
  // Python would give None a truth value, but the boolean converter does not accept it as an
  // element.
  EXPECT_STREQ(refusal("[1, None]", [&](PyObject* o) { BooleanArray_fromPy(&h, o); }), msg::invalidValue);
  // The pmf converter's own messages pass through unchanged.
  EXPECT_STREQ(refusal("[{0: 1.0}, {}]", pmfs), msg::emptyDictionary);
  EXPECT_STREQ(refusal("[{-1: 1.0}]", pmfs), msg::negativeInSupport);
  EXPECT_STREQ(refusal("[{0: 0.0}]", pmfs), msg::emptyPmf);
  EXPECT_STREQ(refusal("[[{0: 1.0}], [{1: 'x'}]]", [&](PyObject* o) { PmfMatrix_fromPy(&h, o); }), msg::invalidValue);
}

TEST_F(ContainerConversion, ARefusedConversionLeavesOnlyUnreachableBlocks) {
  std::uint64_t before = h.currentMemoryUse;
  // The second row's record exists too by the time 'x' is refused, since an array is made before
  // its items are read.
  EXPECT_STREQ(refusal("[[1, 2], [3, 'x']]", [&](PyObject* o) { IntMatrix_fromPy(&h, o); }), msg::invalidValue);
  EXPECT_GT(h.currentMemoryUse, before);  // the matrix and its first row were made
  release(&h);                            // nothing references them
  EXPECT_EQ(h.currentMemoryUse, before);
}

TEST_F(ContainerConversion, AListShrunkByItsOwnElementsConversionIsRefused) {
  // A bool conversion calls __index__, which may run any code.
  PyRef list(eval("items", R"(
class Shrinker:
    def __index__(self):
        del items[:]
        return 1
items = [Shrinker(), 1, 1]
)"));
  // Item 0 empties the list and still returns 1; forEachItem holds it, so it survives its own
  // removal. At i = 1 the size is 0 and the loop refuses instead of reading a slot that is gone.
  // The method keeps its globals dictionary alive, so the name items still resolves after eval has
  // returned.
  EXPECT_STREQ(hulvo_test::thrownMessage([&] { BooleanArray_fromPy(&h, list.get()); }), msg::invalidValue);
  // Shows that __index__ really ran, so the refusal came from the shrinking and not from an
  // earlier check.
  EXPECT_EQ(PyList_GET_SIZE(list.get()), 0);
}

// ---- interface values

void alpha() {}
// The bodies are empty because these functions serve only as distinct addresses to look up and
// compare.
void alphaAgain() {}
void alphaOfTwo() {}
void stranger() {}

// Three parallel tables: index i gives one entry's pointer, name and signature index. "alpha"
// stands twice under signature 1 with different pointers and once under signature 2, "gamma" has a
// null pointer, and stranger is left out, so that each lookup rule has an entry to test it.
const InterfaceValue tablePointers[] = {alpha, alphaAgain, nullptr, alphaOfTwo};
const char* const tableNames[] = {"alpha", "alpha", "gamma", "alpha"};
const std::int32_t tableSignatures[] = {1, 1, 1, 2};

class InterfaceConversion : public ContainerConversion {
 protected:
  // Sets the arena up with the tables in place of the inherited set-up, which is not called. The
  // count 4 must match the length of all three tables.
  void SetUp() override { initializeArena(&h, 4, tablePointers, tableNames, tableSignatures); }
};

TEST_F(ContainerConversion, WithoutTablesEveryValueIsZeroAndEveryNameRefused) {
  // The casts give both values the single type that the braced list needs.
  for (InterfaceValue value : {static_cast<InterfaceValue>(nullptr), static_cast<InterfaceValue>(alpha)}) {
    EXPECT_STREQ(functionNameFromPointer(&h, value), "0");
    PyRef text(Interface_toPy(&h, value));
    EXPECT_TRUE(equals(text.get(), "'0'"));
  }
  // '0' is how a pointer without an entry is written, yet it is not accepted back as a name.
  for (const char* name : {"'0'", "'alpha'", "''"})
    EXPECT_STREQ(refusal(name, [&](PyObject* o) { Interface_fromPy(&h, o, 0); }), msg::invalidValue) << name;
  EXPECT_EQ(functionPointerFromName(&h, 0, "alpha"), nullptr);
  PyRef names(InterfaceArray_toPy(&h, createInterfaceArray(&h, alpha, 2)));
  EXPECT_TRUE(equals(names.get(), "['0', '0']"));
}

TEST_F(InterfaceConversion, PointersAreFoundByNameAndSignatureIndexFirstEntryFirst) {
  EXPECT_EQ(functionPointerFromName(&h, 1, "alpha"), alpha);  // not alphaAgain
  EXPECT_EQ(functionPointerFromName(&h, 2, "alpha"), alphaOfTwo);
  EXPECT_EQ(functionPointerFromName(&h, 3, "alpha"), nullptr);
  // Names must match whole; a prefix finds nothing.
  EXPECT_EQ(functionPointerFromName(&h, 1, "alph"), nullptr);
  EXPECT_EQ(functionPointerFromName(&h, 1, "gamma"), nullptr);  // the entry's own pointer
}

TEST_F(InterfaceConversion, NamesAreFoundByPointerFirstEntryFirst) {
  EXPECT_STREQ(functionNameFromPointer(&h, alpha), "alpha");
  // Looking this name up again under signature 1 would give alpha, so a function that shares both
  // name and signature with an earlier entry does not survive a round trip.
  EXPECT_STREQ(functionNameFromPointer(&h, alphaAgain), "alpha");
  EXPECT_STREQ(functionNameFromPointer(&h, alphaOfTwo), "alpha");
  // stranger is in no entry, and "0" is the answer for that.
  EXPECT_STREQ(functionNameFromPointer(&h, stranger), "0");
  // A null value matches the first entry whose pointer is null.
  EXPECT_STREQ(functionNameFromPointer(&h, nullptr), "gamma");
  PyRef text(Interface_toPy(&h, stranger));
  EXPECT_TRUE(equals(text.get(), "'0'"));
}

TEST_F(InterfaceConversion, StringsMustNameAFunctionOfTheSignatureIndex) {
  PyRef name(eval("'alpha'"));
  // The text points into the str, so name has to stay referenced while text is used below.
  const char* text = Interface_fromPy(&h, name.get(), 1);
  EXPECT_STREQ(text, "alpha");
  EXPECT_EQ(functionPointerFromName(&h, 1, text), alpha);
  PyRef subclass(eval("S('alpha')", "class S(str): pass"));
  EXPECT_STREQ(Interface_fromPy(&h, subclass.get(), 2), "alpha");

  auto signatureOne = [&](PyObject* o) { Interface_fromPy(&h, o, 1); };
  // The doubled backslashes leave the escapes for Python to read. The C string stays whole, and
  // the NUL or the lone surrogate appears only in the resulting str.
  for (const char* refused : {"'gamma'",         // its pointer is null
                              "'beta'", "'0'",   // no such entry
                              "'alpha\\x00x'",   // would match "alpha" up to the NUL
                              "'alpha\\ud800'",  // no UTF-8 form
                              "b'alpha'", "1", "None"})
    EXPECT_STREQ(refusal(refused, signatureOne), msg::invalidValue) << refused;
  // The name exists, but under signatures 1 and 2 only.
  EXPECT_STREQ(refusal("'alpha'", [&](PyObject* o) { Interface_fromPy(&h, o, 3); }), msg::invalidValue);
}

TEST_F(InterfaceConversion, InterfaceContainersRoundTripThroughNames) {
  InterfaceArray* ones = InterfaceArray_fromPy(&h, PyRef(eval("['alpha', 'alpha']")).get(), 1);
  // Of the two signature 1 entries called "alpha", the first one is taken for both elements.
  EXPECT_EQ(ones->elements()[0], alpha);
  EXPECT_EQ(ones->elements()[1], alpha);
  InterfaceArray* twos = InterfaceArray_fromPy(&h, PyRef(eval("['alpha']")).get(), 2);
  EXPECT_EQ(twos->elements()[0], alphaOfTwo);
  // This array is built directly, as stranger and null could not come in by name. The null takes
  // the name of the table's null entry; '0' is left for the pointer that has no entry.
  PyRef names(InterfaceArray_toPy(&h, initializeInterfaceArray(&h, {alphaOfTwo, stranger, nullptr})));
  EXPECT_TRUE(equals(names.get(), "['alpha', '0', 'gamma']")) << repr(names.get());

  InterfaceMatrix* matrix = InterfaceMatrix_fromPy(&h, PyRef(eval("[['alpha'], ['alpha', 'alpha']]")).get(), 2);
  ASSERT_EQ(matrix->length, 2);
  EXPECT_EQ(matrix->rows()[1]->length, 2);
  EXPECT_EQ(matrix->rows()[1]->elements()[1], alphaOfTwo);
  PyRef back(InterfaceMatrix_toPy(&h, matrix));
  EXPECT_TRUE(equals(back.get(), "[['alpha'], ['alpha', 'alpha']]"));
  // The first row converts, and the second is refused because the entry for "gamma" has a null
  // pointer.
  EXPECT_STREQ(refusal("[['alpha'], ['gamma']]", [&](PyObject* o) { InterfaceMatrix_fromPy(&h, o, 1); }),
               msg::invalidValue);
  EXPECT_STREQ(refusal("['alpha', 'beta']", [&](PyObject* o) { InterfaceArray_fromPy(&h, o, 1); }), msg::invalidValue);
}

// ---- interpreter allocation failures

// Makes the interpreter's object and general allocators fail from the
// `failFrom`-th request on, while it lives.
class FailingInterpreterAllocator {
 public:
  // Saves the current allocators and puts hooks in front of them. With failFrom 0 the first
  // request fails; with 2, two requests pass and the third fails. The saved state is static, so
  // only one instance may live at a time.
  explicit FailingInterpreterAllocator(int failFrom) {
    state_ = {failFrom, {}, {}};
    PyMem_GetAllocator(PYMEM_DOMAIN_OBJ, &state_.object);
    PyMem_GetAllocator(PYMEM_DOMAIN_MEM, &state_.general);
    // The interpreter copies these structs, so they can be locals. The ctx pointers must last as
    // long as the hooks do, and so they point into the static state.
    PyMemAllocatorEx object = {&state_.object, malloc_, calloc_, realloc_, free_};
    PyMemAllocatorEx general = {&state_.general, malloc_, calloc_, realloc_, free_};
    PyMem_SetAllocator(PYMEM_DOMAIN_OBJ, &object);
    PyMem_SetAllocator(PYMEM_DOMAIN_MEM, &general);
  }
  // Blocks handed out while the hooks were in place can still be freed afterwards, since the hooks
  // pass on the original allocators' pointers unchanged.
  ~FailingInterpreterAllocator() {
    PyMem_SetAllocator(PYMEM_DOMAIN_OBJ, &state_.object);
    PyMem_SetAllocator(PYMEM_DOMAIN_MEM, &state_.general);
  }

 private:
  struct State {
    int remaining;
    PyMemAllocatorEx object;
    PyMemAllocatorEx general;
  };
  // One countdown serves both domains. It goes on below zero, so once a request has failed, all
  // later ones fail too: from 2, the requests see 2, 1, 0 and the third is refused.
  static bool fails() { return state_.remaining-- <= 0; }
  static PyMemAllocatorEx* inner(void* ctx) { return static_cast<PyMemAllocatorEx*>(ctx); }
  static void* malloc_(void* ctx, size_t n) { return fails() ? nullptr : inner(ctx)->malloc(inner(ctx)->ctx, n); }
  static void* calloc_(void* ctx, size_t k, size_t n) {
    return fails() ? nullptr : inner(ctx)->calloc(inner(ctx)->ctx, k, n);
  }
  static void* realloc_(void* ctx, void* p, size_t n) {
    return fails() ? nullptr : inner(ctx)->realloc(inner(ctx)->ctx, p, n);
  }
  // Freeing neither counts nor fails, so a conversion can drop its half-built list after an
  // allocation was refused.
  static void free_(void* ctx, void* p) { inner(ctx)->free(inner(ctx)->ctx, p); }
  static inline State state_;
};

TEST_F(ContainerConversion, InterpreterAllocationFailuresAreReportedAsTheInterpretersError) {
  // Values outside the small-int cache, so that every element is a new object.
  IntArray* ints = initializeIntArray(&h, {1000001, 1000002, 1000003});
  IntMatrix* matrix = initializeIntMatrix(&h, {{1000001, 1000002}, {1000003}});
  // The tables are static because the arena still points to them when TearDown runs, after this
  // function's locals are gone.
  static const InterfaceValue pointers[] = {alpha};
  static const char* const names[] = {"a name long enough to need a new string"};
  static const std::int32_t signatures[] = {0};
  h.functionCount = 1;
  h.functionPointers = pointers;
  h.functionNames = names;
  h.functionSignatureIndexes = signatures;
  InterfaceArray* interfaces = initializeInterfaceArray(&h, {alpha, alpha});

  struct Case {
    const char* name;
    std::function<PyObject*()> convert;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"int array", [&] { return IntArray_toPy(&h, ints); }, "[1000001, 1000002, 1000003]"},
      {"int matrix", [&] { return IntMatrix_toPy(&h, matrix); }, "[[1000001, 1000002], [1000003]]"},
      {"interface array", [&] { return InterfaceArray_toPy(&h, interfaces); },
       "['a name long enough to need a new string'] * 2"},
  };
  for (const Case& c : cases) {
    int failures = 0;
    bool succeeded = false;
    // Each round moves the first failure one request later, so every allocation on the way to a
    // full result fails once. The first round that runs through ends the loop; 64 only bounds it.
    for (int failFrom = 0; failFrom < 64 && !succeeded; ++failFrom) {
      PyObject* result = nullptr;
      bool hostError = false;
      {
        // The inner block removes the hooks before the checks below, which need working allocators
        // themselves.
        FailingInterpreterAllocator failing(failFrom);
        try {
          result = c.convert();
        } catch (const HostErrorSet&) {
          hostError = true;
        }
      }
      if (hostError) {
        ++failures;
        // The conversion must leave the interpreter's own MemoryError set, not merely throw.
        EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_MemoryError)) << c.name << " failing from " << failFrom;
        // Cleared so that the next round starts without an error, and TearDown finds none.
        PyErr_Clear();
        continue;
      }
      ASSERT_NE(result, nullptr) << c.name;
      EXPECT_TRUE(equals(result, c.expected)) << c.name << ": " << repr(result);
      Py_DECREF(result);
      succeeded = true;
    }
    EXPECT_GT(failures, 1) << c.name;  // the list and at least one element
    // Fails when 64 rounds were not enough to reach a complete conversion.
    EXPECT_TRUE(succeeded) << c.name;
  }
}

}  // namespace
}  // namespace hulvo
