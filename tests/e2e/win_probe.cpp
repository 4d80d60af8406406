// The Windows counterpart of x_probe, for the end-to-end run under Wine: a
// topmost window over the primary monitor in a known colour, which reports
// the clicks and keys that reach it. One command a line on standard input;
// answers and events are lines on standard output:
//
//   show RRGGBB   repaints the window in that colour, brings it to the
//                 front with the keyboard focus  -> shown
//   pointer       -> pointer <x> <y>
//   size          the primary monitor's size  -> size <width> <height>
//   quit          ends the program (so does the end of input)
//
// Events: "button 1 <x> <y>" (left button, screen position) and
// "key <virtual-key code in hex>" for presses in the window.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

namespace {

constexpr UINT kCommand = WM_APP + 1;  // lParam: a std::string* to take over

COLORREF colour = RGB(0, 0, 0);
HWND window = nullptr;

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

COLORREF colourOf(const std::string& hex) {
  const unsigned long v = std::strtoul(hex.c_str(), nullptr, 16);
  return RGB((v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF);
}

void command(const std::string& line) {
  const auto space = line.find(' ');
  const std::string verb = line.substr(0, space);
  const std::string arg = space == std::string::npos ? std::string() : line.substr(space + 1);
  if (verb == "show") {
    colour = colourOf(arg);
    SetWindowPos(window, HWND_TOPMOST, 0, 0, GetSystemMetrics(SM_CXSCREEN),
                 GetSystemMetrics(SM_CYSCREEN), SWP_SHOWWINDOW);
    SetForegroundWindow(window);
    SetFocus(window);
    RedrawWindow(window, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW);
    GdiFlush();
    say("shown");
  } else if (verb == "pointer") {
    POINT p{};
    GetCursorPos(&p);
    say("pointer " + std::to_string(p.x) + " " + std::to_string(p.y));
  } else if (verb == "size") {
    say("size " + std::to_string(GetSystemMetrics(SM_CXSCREEN)) + " " +
        std::to_string(GetSystemMetrics(SM_CYSCREEN)));
  } else if (verb == "quit") {
    PostQuitMessage(0);
  } else {
    say("error unknown command " + verb);
  }
}

LRESULT CALLBACK windowProc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(w, &ps);
      HBRUSH brush = CreateSolidBrush(colour);
      RECT r;
      GetClientRect(w, &r);
      FillRect(dc, &r, brush);
      DeleteObject(brush);
      EndPaint(w, &ps);
      return 0;
    }
    case WM_ERASEBKGND:
      return 1;
    case WM_LBUTTONDOWN: {
      POINT p{static_cast<short>(LOWORD(lp)), static_cast<short>(HIWORD(lp))};
      ClientToScreen(w, &p);
      say("button 1 " + std::to_string(p.x) + " " + std::to_string(p.y));
      return 0;
    }
    case WM_KEYDOWN: {
      char hex[16];
      std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned>(wp));
      say(std::string("key ") + hex);
      return 0;
    }
    case kCommand: {
      auto* line = reinterpret_cast<std::string*>(lp);
      command(*line);
      delete line;
      return 0;
    }
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcW(w, msg, wp, lp);
  }
}

}  // namespace

int main() {
  const HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSW wc{};
  wc.lpfnWndProc = windowProc;
  wc.hInstance = instance;
  wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
  wc.lpszClassName = L"MorvekWinProbe";
  RegisterClassW(&wc);
  window = CreateWindowExW(WS_EX_TOPMOST, wc.lpszClassName, L"Morvek probe", WS_POPUP, 0, 0,
                           GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN), nullptr,
                           nullptr, instance, nullptr);
  if (window == nullptr) {
    std::fputs("win_probe: no window\n", stderr);
    return 1;
  }
  // Standard input is read on a thread of its own; each line goes to the
  // window's thread as a message.
  const HWND target = window;
  std::thread([target] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      PostMessageW(target, kCommand, 0, reinterpret_cast<LPARAM>(new std::string(line)));
    }
    PostMessageW(target, kCommand, 0, reinterpret_cast<LPARAM>(new std::string("quit")));
  }).detach();
  say("ready");
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  return 0;
}
