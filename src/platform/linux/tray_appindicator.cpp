// The AppIndicator tray: GTK 3 runs on a thread of its own; `show` hands the menu over through
// the GLib main context, and clicks come back through the callback.
#include <libayatana-appindicator/app-indicator.h>

#include <future>
#include <optional>
#include <thread>

#include "core/thread_annotations.h"
#include "platform/tray.h"

namespace zederez::platform {
namespace {

constexpr const char* kIndicatorId = "com.corvanta.zederez";
constexpr const char* kIconName = "com.corvanta.zederez";

// Only the GTK thread touches the indicator, the menu and the widgets. Other threads leave a menu
// in `pending_` under `mu_` and schedule `apply`. `onClick_` runs on the GTK thread too: a slow
// callback holds up the menu, and it must not destroy the tray, because the destructor joins that
// same thread.
class IndicatorTray final : public Tray {
 public:
  explicit IndicatorTray(TrayClick onClick) : onClick_(std::move(onClick)) {}

  // Starts the GTK thread; false (and no thread left) when no display can be opened.
  bool start(const std::string& iconDir) {
    std::promise<bool> ready;
    auto opened = ready.get_future();
    thread_ = std::thread([this, iconDir, &ready] {
      // Unlike gtk_init, gtk_init_check returns false without a display instead of ending the
      // process.
      if (!gtk_init_check(nullptr, nullptr)) {
        ready.set_value(false);
        return;
      }
      indicator_ =
          app_indicator_new(kIndicatorId, kIconName, APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
      if (!iconDir.empty()) app_indicator_set_icon_theme_path(indicator_, iconDir.c_str());
      menu_ = GTK_MENU(gtk_menu_new());
      // The menu is still empty here; the first `apply` fills it.
      app_indicator_set_menu(indicator_, menu_);
      // A new indicator is passive, which means hidden, until its status is set.
      app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
      ready.set_value(true);
      // Blocks here, running `apply` and the click handlers, until the destructor's idle callback
      // quits the loop.
      gtk_main();
      g_object_unref(indicator_);
      indicator_ = nullptr;
    });
    if (opened.get()) return true;
    // The thread has to be joined even after a failure, since destroying a joinable std::thread
    // terminates the process.
    thread_.join();
    return false;
  }

  ~IndicatorTray() override {
    // After a failed start the thread is already joined and there is no loop to quit.
    if (!thread_.joinable()) return;
    // The quit has to happen inside the GTK loop, so it is queued there instead of being called
    // from this thread.
    g_idle_add(
        [](gpointer) -> gboolean {
          gtk_main_quit();
          return G_SOURCE_REMOVE;
        },
        nullptr);
    thread_.join();
  }

  void show(const TrayMenu& menu) override {
    {
      core::MutexLock lock(mu_);
      // A menu still waiting means an `apply` is already queued. Three quick calls thus queue one
      // `apply`, which draws only the third menu.
      const bool scheduled = pending_.has_value();
      pending_ = menu;
      if (scheduled) return;
    }
    // g_idle_add may be called from any thread; the callback then runs on the GTK thread.
    g_idle_add(
        [](gpointer self) -> gboolean {
          static_cast<IndicatorTray*>(self)->apply();
          return G_SOURCE_REMOVE;
        },
        this);
  }

  std::string_view kind() const override { return "appindicator"; }

 private:
  // One entry for each menu item, in the same order, so widgets_[i] belongs to menu.items[i].
  struct Widget {
    TrayItem::Kind kind;
    GtkWidget* widget;
    std::string id;
  };

  // GTK thread.
  void apply() {
    // The menu is moved out and the lock dropped before any GTK call, so `show` does not wait for
    // drawing. Emptying `pending_` lets the next `show` queue a new `apply`.
    TrayMenu menu;
    {
      core::MutexLock lock(mu_);
      if (!pending_) return;
      menu = std::move(*pending_);
      pending_.reset();
    }
    updating_ = true;
    // Widgets are reused when the kinds match, and only their texts and states change. After this
    // line `widgets_` and `menu.items` have the same length, which the indexing below relies on.
    if (!sameShape(menu)) rebuild(menu);
    for (size_t i = 0; i < menu.items.size(); i++) {
      const TrayItem& item = menu.items[i];
      Widget& w = widgets_[i];
      // The id can change while the shape stays the same; without this a click would report the
      // old one.
      w.id = item.id;
      if (item.kind == TrayItem::Separator) continue;
      gtk_menu_item_set_label(GTK_MENU_ITEM(w.widget), item.text.c_str());
      gtk_widget_set_sensitive(w.widget, item.enabled);
      // A null text removes a tooltip left over from the previous menu.
      gtk_widget_set_tooltip_text(w.widget, item.tooltip.empty() ? nullptr : item.tooltip.c_str());
      if (item.kind == TrayItem::Check) {
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w.widget), item.checked);
      }
    }
    // The second text is the guide from which the panel may reserve width; here it is the label
    // itself.
    app_indicator_set_label(indicator_, menu.title.c_str(), menu.title.c_str());
    app_indicator_set_title(indicator_, menu.tooltip.c_str());
    updating_ = false;
  }

  // Compares only the count and the kinds: a new text keeps the widgets, while an Action turned
  // into a Check forces a rebuild.
  bool sameShape(const TrayMenu& menu) const {
    if (menu.items.size() != widgets_.size()) return false;
    for (size_t i = 0; i < widgets_.size(); i++) {
      if (widgets_[i].kind != menu.items[i].kind) return false;
    }
    return true;
  }

  void rebuild(const TrayMenu& menu) {
    // Destroying a widget also takes it out of the menu, so the new items start from an empty one.
    for (Widget& w : widgets_) gtk_widget_destroy(w.widget);
    widgets_.clear();
    widgets_.reserve(menu.items.size());
    for (const TrayItem& item : menu.items) {
      GtkWidget* w = nullptr;
      switch (item.kind) {
        case TrayItem::Separator:
          w = gtk_separator_menu_item_new();
          break;
        case TrayItem::Check:
          w = gtk_check_menu_item_new_with_label(item.text.c_str());
          break;
        case TrayItem::Label:
        case TrayItem::Action:
          w = gtk_menu_item_new_with_label(item.text.c_str());
          break;
      }
      widgets_.push_back({item.kind, w, item.id});
      // Labels and separators get no handler, so choosing them reports nothing.
      if (item.kind == TrayItem::Action || item.kind == TrayItem::Check) {
        g_signal_connect(w, "activate", G_CALLBACK(&IndicatorTray::activated), this);
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_), w);
      // GTK 3 widgets start hidden and would be missing from the menu without this.
      gtk_widget_show(w);
    }
  }

  static void activated(GtkWidget* widget, gpointer self) {
    auto* tray = static_cast<IndicatorTray*>(self);
    // Setting a check box from the menu data activates it too; only the user's clicks count.
    if (tray->updating_) return;
    for (const Widget& w : tray->widgets_) {
      // An item without an id is drawn like the others, but its clicks are dropped.
      if (w.widget == widget && !w.id.empty()) tray->onClick_(w.id);
    }
  }

  const TrayClick onClick_;
  std::thread thread_;
  core::Mutex mu_;
  std::optional<TrayMenu> pending_ ZEDEREZ_GUARDED_BY(mu_);
  // GTK thread only:
  AppIndicator* indicator_ = nullptr;
  GtkMenu* menu_ = nullptr;
  std::vector<Widget> widgets_;
  bool updating_ = false;
};

}  // namespace

std::unique_ptr<Tray> newTray(TrayClick onClick, const std::string& iconDir) {
  auto tray = std::make_unique<IndicatorTray>(std::move(onClick));
  // When no display can be opened the caller gets the headless tray instead of a null pointer.
  if (tray->start(iconDir)) return tray;
  return newHeadlessTray();
}

}  // namespace zederez::platform
