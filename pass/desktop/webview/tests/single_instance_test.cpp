// The single-instance facility's names on the session bus, derived from the
// application identifier. Its hand-off between real processes is tested with
// the desktop shell, which runs on it.
#include <gtest/gtest.h>

#include "zu/webview/single_instance.hpp"

namespace {

TEST(WebviewSingleInstance, NamesFromTheIdentifier) {
  EXPECT_EQ(zu::webview::single_instance_bus_name("org.example.App"), "org.example.App.SingleInstance");
  EXPECT_EQ(zu::webview::single_instance_object_path("org.example.App"), "/org/example/App/SingleInstance");
  EXPECT_EQ(zu::webview::single_instance_object_path("org.my-app.x"), "/org/my_app/x/SingleInstance");
}

}  // namespace
