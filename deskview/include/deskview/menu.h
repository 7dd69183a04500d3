#pragma once
#include <string>
#include <vector>

#include "deskview/error.h"

namespace deskview {

class App;

struct MenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
  std::string accelerator;  // empty: none
};

// A native menu: made on the main thread, items appended one by one in order.
struct Menu {
  std::vector<MenuItem> items;
};

Result<MenuItem> make_menu_item(App& app, std::string id, std::string text, bool enabled);
Result<Menu> make_menu(App& app, const std::vector<MenuItem>& items);

struct MenuEvent {
  std::string id;
};

}  // namespace deskview
