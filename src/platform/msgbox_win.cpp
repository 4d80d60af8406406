#include "platform/msgbox.hpp"

#include "platform/text_win.hpp"
#include "platform/win32_api.hpp"

namespace morvek::platform {

void msgbox(std::string_view title, std::string_view text) {
  // A NUL would cut the text short in the box: show nothing instead.
  if (title.find('\0') != std::string_view::npos || text.find('\0') != std::string_view::npos) {
    return;
  }
  using MessageBoxFn = int(WINAPI*)(HWND, LPCWSTR, LPCWSTR, UINT);
  auto messageBox = win32::lookup<MessageBoxFn>(L"user32.dll", "MessageBoxW");
  if (!messageBox) return;
  const std::wstring t = win::widen(title), m = win::widen(text);
  messageBox(nullptr, m.c_str(), t.c_str(), 0x10);  // MB_ICONERROR | MB_OK
}

}  // namespace morvek::platform
