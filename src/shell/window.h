// The window operations the host uses, as a table: the shell's windows in
// the program (shell_window_ops, shell/backend.h), a recording fake in tests. Every operation addresses a window
// by its label and fails with the shell's text when there is none.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace taruss {

using WindowResult = std::expected<void, std::string>;

struct WindowOps {
  std::function<bool(std::string_view label)> exists;
  std::function<WindowResult(std::string_view label)> unminimize;
  std::function<WindowResult(std::string_view label)> show;
  std::function<WindowResult(std::string_view label)> center;
  std::function<WindowResult(std::string_view label, bool on)> set_always_on_top;
  std::function<WindowResult(std::string_view label)> focus;
  // Inner (client-area) sizes in logical pixels; the display's scale applies on top.
  std::function<WindowResult(std::string_view label, int width, int height)> set_min_size;
  std::function<WindowResult(std::string_view label, int width, int height)> set_size;
};

// For the backends: runs `fn` on the window that `find` gives for `label`,
// or fails with the shell's text when there is none.
template <typename Find, typename Fn>
WindowResult with_window(Find find, std::string_view label, Fn fn) {
  auto* window = find(label);
  if (!window) return std::unexpected("window not found: " + std::string(label));
  fn(*window);
  return {};
}

}  // namespace taruss
