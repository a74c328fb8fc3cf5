
/*
 * Reduces a tray menu to one log line per state change. show joins the second and third items,
 * compares the result with the last line written and hands a new one to the callback, or to the
 * process log when the callback is empty. Without ZEDEREZ_HAVE_APPINDICATOR, newTray returns this
 * tray too.
 */
#include "core/log.h"
#include "core/thread_annotations.h"
#include "platform/tray.h"

namespace zederez::platform {
namespace {

class HeadlessTray final : public Tray {
 public:
  explicit HeadlessTray(std::function<void(std::string_view)> log) : log_(std::move(log)) {}

  void show(const TrayMenu& menu) override {
    std::string line;
    if (menu.items.size() > 2) line = menu.items[1].text + ": " + menu.items[2].text;
    core::MutexLock lock(mu_);
    // The line is empty only for menus of fewer than three items; last_ then keeps its value.
    if (line.empty() || line == last_) return;
    last_ = line;
    // Logging under mu_ keeps lines from concurrent calls in the order last_ took them.
    if (log_) {
      log_(line);
    } else {
      core::logLine(line);
    }
  }
  std::string_view kind() const override { return "headless"; }

 private:
  const std::function<void(std::string_view)> log_;
  core::Mutex mu_;
  std::string last_ ZEDEREZ_GUARDED_BY(mu_);
};

}  // namespace

std::unique_ptr<Tray> newHeadlessTray(std::function<void(std::string_view)> log) {
  return std::make_unique<HeadlessTray>(std::move(log));
}

#ifndef ZEDEREZ_HAVE_APPINDICATOR
std::unique_ptr<Tray> newTray(TrayClick, const std::string&) { return newHeadlessTray(); }
#endif

}  // namespace zederez::platform
