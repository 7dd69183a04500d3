#pragma once
#include <string>

#include "deskview/error.h"

namespace deskview {

class App;

// A message notification; fields not set keep the facility's defaults.
class Notification {
 public:
  explicit Notification(App& app);
  Notification& title(std::string v);
  Notification& body(std::string v);
  Result<void> show();

 private:
  App& app_;
  std::string title_, body_;
};

}  // namespace deskview
