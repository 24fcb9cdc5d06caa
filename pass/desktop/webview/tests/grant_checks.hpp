// A table check of capability tables: for each case, whether a page of the
// window may call module|operation, given whether it is the program's own page.
#pragma once

#include <gtest/gtest.h>

#include <span>

#include "zu/webview/context.hpp"

namespace zu::test {

struct GrantCase {
  const char *module, *op, *window;
  bool local, allowed;
};

inline void expect_grants(const webview::CapabilityTables& caps, std::span<const GrantCase> cases) {
  for (const auto& c : cases)
    EXPECT_EQ(caps.allows(c.module, c.op, c.window, c.local), c.allowed)
        << c.module << "|" << c.op << " " << c.window << " local=" << c.local;
}

}  // namespace zu::test
