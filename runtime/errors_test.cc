/*
 * Checks that the catalogue's texts differ pairwise and that each throwing helper raises a
 * CException with the expected text.
 */
#include "runtime/errors.h"

#include <cmath>

#include "testing/test_support.h"

namespace hulvo {
namespace {

TEST(Errors, CatalogueHoldsDistinctTexts) {
  EXPECT_EQ(catalogueSize, 35);
  for (int i = 0; i < catalogueSize; ++i)
    for (int j = i + 1; j < catalogueSize; ++j) EXPECT_STRNE(catalogue[i], catalogue[j]);
  EXPECT_STREQ(catalogue[0], "HULVO internal error");
  EXPECT_STREQ(catalogue[catalogueSize - 1],
               "State limit exceeded. The state would hold more states than state_limit.");
}

TEST(Errors, ThrowingHelpers) {
  EXPECT_HULVO_ERROR(fail(msg::emptyPmf), "Empty pmf");
  EXPECT_HULVO_ERROR(failInternal(), "HULVO internal error");
  EXPECT_HULVO_ERROR(failImport(), "Invalid value");
  EXPECT_HULVO_ERROR(checkDenominator(0.0), "Divide by zero");
  // Negative zero compares equal to 0.0, so it must be refused as well.
  EXPECT_HULVO_ERROR(checkDenominator(-0.0), "Divide by zero");
  // Nothing but zero is refused: NaN compares unequal to 0, and 1e-300 is tiny but nonzero.
  for (double x : {double(NAN), 1e-300, -2.0, double(INFINITY)}) EXPECT_NO_THROW(checkDenominator(x));
}

}  // namespace
}  // namespace hulvo
