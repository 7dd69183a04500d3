/*
 * Tray icons are made in two steps: TrayIconBuilder collects a TraySettings through chained
 * setters, then build() takes the App and answers a TrayIcon or an error. The TrayIcon keeps only
 * the id, so later changes such as set_menu need the App again and reach the icon by that id.
 */
#pragma once
// Tray icons in the notification area, found again by id.
#include <functional>
#include <optional>
#include <string>

#include "deskview/error.h"
#include "deskview/geometry.h"
#include "deskview/image.h"
#include "deskview/menu.h"

namespace deskview {

class App;

struct TrayIconEvent {
  enum class Kind { click, double_click, enter, move, leave };
  enum class Button { left, right, middle };
  enum class ButtonState { up, down };
  Kind kind = Kind::click;
  Button button = Button::left;
  ButtonState state = ButtonState::up;
  ScreenPoint position;  // physical screen pixels
  std::string id;
};

using TrayIconEventHandler = std::function<void(App& app, const TrayIconEvent& event)>;
using MenuEventHandler = std::function<void(App& app, const MenuEvent& event)>;

struct TraySettings {
  std::string id;
  std::optional<Image> icon;
  std::string tooltip;
  std::optional<Menu> menu;
  bool menu_on_left_click = true;
  TrayIconEventHandler on_icon_event;
  MenuEventHandler on_menu_event;
};

class TrayIcon {
 public:
  // The handle holds nothing but the id, so copying it copies no native icon.
  explicit TrayIcon(std::string id) : id_(std::move(id)) {}
  const std::string& id() const { return id_; }
  // Gives the icon a native menu from now on (none: takes it away).
  Result<void> set_menu(App& app, std::optional<Menu> menu) const;

 private:
  std::string id_;
};

class TrayIconBuilder {
 public:
  explicit TrayIconBuilder(std::string id);
  TrayIconBuilder& icon(Image image);
  TrayIconBuilder& tooltip(std::string text);
  TrayIconBuilder& menu(Menu menu);
  TrayIconBuilder& menu_on_left_click(bool v);
  TrayIconBuilder& on_icon_event(TrayIconEventHandler h);
  TrayIconBuilder& on_menu_event(MenuEventHandler h);
  // The settings gathered so far, which can be read before build() is called.
  const TraySettings& settings() const { return settings_; }
  Result<TrayIcon> build(App& app);

 private:
  TraySettings settings_;
};

}  // namespace deskview
