// Conversions that scripts cannot reach through the model types (compound
// forms, scalar readers), exercised in an embedded interpreter.
#include "host/pmf_convert.h"
#include "host/scalar_convert.h"

#include "testing/test_support.h"

namespace hulvo {
namespace {

class HostConversion : public hulvo_test::ArenaTest {
 protected:
  // The interpreter is started once and stays up for later suites; the 0 keeps it from installing
  // its signal handlers.
  static void SetUpTestSuite() {
    if (!Py_IsInitialized()) Py_InitializeEx(0);
  }
  // A new reference to the value of a Python expression.
  static PyObject* eval(const char* expression) {
    PyObject* globals = PyDict_New();
    PyObject* result = PyRun_String(expression, Py_eval_input, globals, globals);
    Py_DECREF(globals);
    if (result == nullptr) PyErr_Print();
    return result;
  }
  // True when `object` equals the value of `expression`.
  static bool equals(PyObject* object, const char* expression) {
    PyRef expected(eval(expression));
    // A comparison that itself fails gives -1 and counts as unequal.
    return PyObject_RichCompareBool(object, expected.get(), Py_EQ) == 1;
  }
};

// The weights of each dict already sum to 1, so normalising leaves them as they are and the result
// can be compared with the form it came from.
TEST_F(HostConversion, CompoundFormsRoundTrip) {
  for (const char* form : {"()", "({0: 1.0}, ({1: 1.0},))", "({(0, 1): 0.5, (2, 0): 0.5}, {3: 1.0})"}) {
    PyRef object(eval(form));
    Pmf* pmf = Pmf_fromPy(&h, object.get());
    EXPECT_EQ(pmf->kind, compoundKind);
    PyRef back(Pmf_toPy(&h, pmf));
    EXPECT_TRUE(equals(back.get(), form)) << form;
  }
  PyRef nested(eval("({0: 1.0}, ({1: 1.0},))"));
  Pmf* pmf = Pmf_fromPy(&h, nested.get());
  EXPECT_EQ(components(pmf)[1]->kind, compoundKind);
  EXPECT_EQ(components(components(pmf)[1])[0]->simple.offset, 1);
}

// The int reader keeps the low 32 bits, so 2**40 + 7 reads as 7, but it refuses 2**64 + 5, which
// does not fit 64 bits. A reader that fails must also leave no interpreter error pending, hence
// the PyErr_Occurred checks.
TEST_F(HostConversion, ScalarReaders) {
  PyRef yes(eval("True")), three(eval("3")), text(eval("'x'")), huge(eval("2**64 + 5")), big(eval("2**40 + 7"));
  EXPECT_EQ(Int_fromPy(&h, yes.get()), 1);
  EXPECT_EQ(Int_fromPy(&h, big.get()), 7);
  EXPECT_EQ(Real_fromPy(&h, three.get()), 3.0);
  EXPECT_HULVO_ERROR(Real_fromPy(&h, text.get()), "Invalid value");
  EXPECT_HULVO_ERROR(Int_fromPy(&h, huge.get()), "Invalid value");
  EXPECT_FALSE(PyErr_Occurred());
  EXPECT_TRUE(Boolean_fromPy(&h, huge.get()));
  EXPECT_HULVO_ERROR(Boolean_fromPy(&h, text.get()), "Invalid value");
  EXPECT_FALSE(PyErr_Occurred());
}

TEST_F(HostConversion, ToPyAllocatesNothingInTheArena) {
  PyRef form(eval("{(0, 1): 0.25, (0, 2): 0.25, (3, 1): 0.5}"));
  Pmf* pmf = Pmf_fromPy(&h, form.get());
  // Taken after the conversion into the arena, so that only Pmf_toPy is measured.
  std::uint64_t used = h.currentMemoryUse;
  PyRef back(Pmf_toPy(&h, pmf));
  EXPECT_EQ(h.currentMemoryUse, used);
  EXPECT_TRUE(equals(back.get(), "{(0, 1): 0.25, (0, 2): 0.25, (3, 1): 0.5}"));
  // Dict equality ignores order, so the order of the samples is checked separately on the list of
  // keys.
  PyRef keys(PyDict_Keys(back.get()));
  EXPECT_TRUE(equals(keys.get(), "[(0, 1), (0, 2), (3, 1)]"));
}

}  // namespace
}  // namespace hulvo
