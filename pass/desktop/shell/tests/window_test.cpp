// The program's own context in a real window under a virtual display: its
// policy blocks inline scripts and connections, its grants let the page read
// the version but not resize the window, and the framework's IPC works under it.
#include <gtest/gtest.h>

#include "page_run.hpp"
#include "test_assets.hpp"
#include "zu/pass/shell/generated_context.hpp"

namespace {

TEST(ShellWindow, PageRunsUnderTheProgramsPolicy) {
  auto ctx = zu::pass::generated_context(zu_webview_test_assets(), zu_webview_test_assets_icon());
  ASSERT_TRUE(ctx) << ctx.error().text();
  zu::test::PageRun run(std::move(*ctx));
  ASSERT_EQ(run.run(), 0);
  zu::test::expect_page_checks(run.results, "0.2.12");
}

}  // namespace
