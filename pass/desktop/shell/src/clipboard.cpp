/*
 * Puts secrets and plain text on the desktop clipboard and takes a secret back after a delay if it
 * is still there. GTK work goes through on_gtk_thread, which relies on bind_clipboard_thread
 * having run; before that it runs on the calling thread. Copying a secret records its digest in
 * g_pending_digest and raises g_generation, so a timer started for an earlier copy lapses.
 * clear_clipboard_now compares the clipboard with that digest first, so that something copied
 * since by the user stays.
 */
#include "zu/pass/shell/clipboard.hpp"

#include <gtk/gtk.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "zu/crypto.hpp"
#include "zu/pass/shell/threads.hpp"
#include "zu/webview/main_thread.hpp"

namespace zu::pass {
namespace {

using Digest = std::array<std::uint8_t, 32>;

std::atomic<std::thread::id> g_gtk_thread{};
std::mutex g_digest_mutex;
// Digest of the last secret copied, guarded by g_digest_mutex. Plain copies leave it alone, and
// the secret itself is not kept here.
std::optional<Digest> g_pending_digest;
std::atomic<std::uint64_t> g_generation{0};

constexpr const char* kNotSupported =
    "The selected clipboard is not supported with the current system configuration.";
constexpr const char* kUnknownPrefix = "Unknown error while interacting with the clipboard: ";

// What the clipboard serves while we own it; wiped when GTK lets it go.
struct Offer {
  SecretString text;
  bool hint = false;
};

enum Target : guint { kText = 1, kHint = 2 };

// GTK calls this when a program asks for the content, so the offer must live until offer_clear.
// info is the number put_text gave the requested target.
void offer_get(GtkClipboard*, GtkSelectionData* data, guint info, gpointer p) {
  auto* offer = static_cast<Offer*>(p);
  if (info == kHint) {
    static const char secret[] = "secret";
    // 8 is the number of bits per unit. The size leaves out the closing zero: 7 - 1 = 6 bytes.
    gtk_selection_data_set(data, gtk_selection_data_get_target(data), 8,
                           reinterpret_cast<const guchar*>(secret), int(sizeof secret - 1));
    return;
  }
  gtk_selection_data_set_text(data, offer->text.data(), int(offer->text.size()));
}

void offer_clear(GtkClipboard*, gpointer p) { delete static_cast<Offer*>(p); }

GtkClipboard* regular_clipboard() {
  GdkDisplay* d = gdk_display_get_default();
  if (d == nullptr) return nullptr;
  return gtk_clipboard_get_for_display(d, GDK_SELECTION_CLIPBOARD);
}

// Runs fn on the GTK thread and waits for it (inline when already there).
// After 10 s the caller gives up with R{}: fn must own what it uses (the
// caller's frame is gone when it runs late), and it is skipped if it had not
// started by then, so an abandoned copy never lands afterwards.
template <class F>
auto on_gtk_thread(F fn) -> decltype(fn()) {
  using R = decltype(fn());
  auto gtk = g_gtk_thread.load();
  // On the GTK thread the call must run inline: waiting there would block the very loop that has
  // to run the posted task.
  if (gtk == std::thread::id{} || gtk == std::this_thread::get_id()) return fn();
  struct Call {
    std::mutex mu;
    bool started = false, abandoned = false;
  };
  // Shared by the waiting caller and the posted closure, since either may finish last.
  auto call = std::make_shared<Call>();
  auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
  auto fut = task->get_future();
  webview::post_to_main([task, call] {
    {
      std::lock_guard lock(call->mu);
      if (call->abandoned) return;
      call->started = true;
    }
    (*task)();
  });
  if (fut.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    std::unique_lock lock(call->mu);
    // The mutex settles the race at the time-out. If the task marked itself started first, its
    // result is awaited without a further limit; otherwise it finds abandoned set and returns
    // without running.
    if (!call->started) {
      call->abandoned = true;
      return R{};
    }
    // Begun just now: its answer comes, and is the one to give.
    lock.unlock();
  }
  return fut.get();
}

Status put_text(std::string_view text, bool hint) {
  GtkClipboard* cb = regular_clipboard();
  if (cb == nullptr) return fail(kNotSupported);
  auto* offer = new Offer{SecretString(text), hint};
  GtkTargetList* list = gtk_target_list_new(nullptr, 0);
  gtk_target_list_add_text_targets(list, kText);
  if (hint) gtk_target_list_add(list, gdk_atom_intern_static_string(kPasswordHintType.data()), 0, kHint);
  int n = 0;
  GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &n);
  gboolean ok = gtk_clipboard_set_with_data(cb, targets, guint(n), offer_get, offer_clear, offer);
  gtk_target_table_free(targets, n);
  gtk_target_list_unref(list);
  // GTK takes over the offer only on success and later frees it through offer_clear. After a
  // refusal it calls neither callback, so the offer is freed here.
  if (!ok) {
    delete offer;
    return fail(std::string(kUnknownPrefix) + "the clipboard refused the offer");
  }
  return {};
}

void wipe_c_string(gchar* s) {
  if (s == nullptr) return;
  std::memset(s, 0, std::strlen(s));
  g_free(s);
}

}  // namespace

void bind_clipboard_thread() { g_gtk_thread = std::this_thread::get_id(); }

Status copy_to_clipboard(SecretString text, std::uint32_t delay_secs) {
  auto owned = std::make_shared<SecretString>(text);
  // The optional tells a time-out from an answer: R{} of a bare Status would read as success,
  // while an empty optional turns into the error below.
  Status put = on_gtk_thread([owned]() -> std::optional<Status> { return put_text(owned->view(), true); })
                   .value_or(fail(std::string(kUnknownPrefix) + "timed out"));
  if (!put) return put;  // `text` wipes itself
  // Reached only after a successful copy, so a failed one leaves the earlier digest and its timer
  // in force.
  Digest d = crypto::sha256(std::string_view(text.data(), text.size()));
  {
    std::lock_guard lock(g_digest_mutex);
    g_pending_digest = d;
  }
  std::uint64_t g = g_generation.fetch_add(1) + 1;
  // A delay of 0 means no timer, yet the generation has already moved on, so a timer from an
  // earlier copy no longer clears anything.
  if (delay_secs != 0) spawn_detached([g, delay_secs] { clipboard_clear_thread(g, delay_secs); });
  return {};
}

Status copy_plain_text(std::string_view text) {
  return on_gtk_thread([owned = std::string(text)]() -> std::optional<Status> { return put_text(owned, false); })
      .value_or(fail(std::string(kUnknownPrefix) + "timed out"));
}

void clear_clipboard_now() {
  std::optional<Digest> pending;
  {
    std::lock_guard lock(g_digest_mutex);
    pending = g_pending_digest;
  }
  if (!pending) return;
  bool still_ours = on_gtk_thread([pending] {
    GtkClipboard* cb = regular_clipboard();
    if (cb == nullptr) return false;
    gchar* now = gtk_clipboard_wait_for_text(cb);
    if (now == nullptr) return false;
    Digest d = crypto::sha256(std::string_view(now));
    wipe_c_string(now);
    return crypto::constant_time_equal(d, *pending);
  });
  if (still_ours) {
    // gtk_clipboard_clear works on an offer of our own, and another program may be holding the
    // same text by now. The empty offer takes ownership first, then is dropped.
    on_gtk_thread([] {
      if (GtkClipboard* cb = regular_clipboard()) {
        (void)put_text("", false);
        gtk_clipboard_clear(cb);
      }
      return true;
    });
  }
  std::lock_guard lock(g_digest_mutex);
  // The mutex was free during the GTK calls, so a newer secret may have been recorded meanwhile;
  // its digest differs and stays pending.
  if (g_pending_digest == pending) g_pending_digest.reset();
}

bool clipboard_secret_pending() {
  std::lock_guard lock(g_digest_mutex);
  return g_pending_digest.has_value();
}

void clipboard_clear_thread(std::uint64_t generation, std::uint32_t delay_secs) {
  std::this_thread::sleep_for(std::chrono::seconds(delay_secs));
  // If one copy got generation 4 and the next got 5, the first thread wakes, finds 5 and leaves
  // the clipboard to the second.
  if (g_generation.load() == generation) clear_clipboard_now();
}

}  // namespace zu::pass
