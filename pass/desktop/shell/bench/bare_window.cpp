// The reference for the start-up benchmark: a bare GTK window of the main
// window's size that prints the milliseconds since main() at its first frame
// and ends.
#include <gtk/gtk.h>

#include <chrono>
#include <cstdio>

namespace {
const auto t0 = std::chrono::steady_clock::now();

gboolean on_draw(GtkWidget*, cairo_t*, gpointer) {
  static bool done = false;
  if (!done) {
    done = true;
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    std::printf("painted %.1f\n", ms);
    std::fflush(stdout);
    g_idle_add([](gpointer) -> gboolean {
      gtk_main_quit();
      return G_SOURCE_REMOVE;
    }, nullptr);
  }
  return FALSE;
}
}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(w), "bare");
  gtk_window_set_default_size(GTK_WINDOW(w), 1180, 760);
  g_signal_connect_after(w, "draw", G_CALLBACK(on_draw), nullptr);
  gtk_widget_show_all(w);
  gtk_main();
  return 0;
}
