// Test seams: empty until a scope opens, nested scopes restore the outer one.
#include "zu/seam.hpp"

#include <functional>

#include <gtest/gtest.h>

namespace {

using Fn = std::function<int()>;

int call(const zu::Seam<Fn>& seam) { return seam.get() ? (*seam.get())() : 0; }

TEST(Seam, ScopesNestAndRestore) {
  zu::Seam<Fn> seam;
  EXPECT_EQ(seam.get(), nullptr);
  {
    zu::ScopedSeam<Fn> outer(seam, [] { return 1; });
    EXPECT_EQ(call(seam), 1);
    {
      zu::ScopedSeam<Fn> inner(seam, [] { return 2; });
      EXPECT_EQ(call(seam), 2);
    }
    EXPECT_EQ(call(seam), 1);
  }
  EXPECT_EQ(seam.get(), nullptr);
  EXPECT_EQ(call(seam), 0);
}

}  // namespace
