#pragma once
// Screen geometry. Physical values are device pixels; logical values are physical / scale factor.
#include <cstdint>
#include <optional>
#include <string>

namespace deskview {

struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const PhysicalPosition&) const = default;
};

struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PhysicalSize&) const = default;
};

struct LogicalSize {
  double width = 0;
  double height = 0;
  bool operator==(const LogicalSize&) const = default;
};

struct PhysicalRect {
  PhysicalPosition position;
  PhysicalSize size;
  bool operator==(const PhysicalRect&) const = default;
};

struct Monitor {
  std::optional<std::string> name;
  PhysicalPosition position;  // the monitor's whole rectangle
  PhysicalSize size;
  PhysicalRect work_area;     // the rectangle less task bars and docked bars
  double scale_factor = 1.0;  // DPI / 96
  bool operator==(const Monitor&) const = default;
};

// A point in physical screen coordinates, as tray events report the cursor.
struct ScreenPoint {
  double x = 0;
  double y = 0;
};

}  // namespace deskview
