/*
 * Puts a window over the primary monitor and checks its effects from outside the window: painting
 * counts as done when the screen's own pixels match, and input counts as collected when a marker
 * sent behind it comes back. The window procedure runs inside pump(), on the thread that made the
 * window, and shares the paint state and the message list with the methods without locks. Painting
 * and draining therefore have to be called on that thread, and each wait pumps messages itself.
 * Waits are bounded by a number of rounds, so a screen or marker that never comes ends in a
 * failure, not a hang.
 */
#include "win_test_support.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <utility>

namespace morvek::testing {

namespace {

constexpr wchar_t kClassName[] = L"MorvekMediaTestWindow";
// Upper bound on the rounds spent waiting for the screen or for the marker
// key, each round pumping messages and then waiting a little.
constexpr int kWaitRounds = 500;
// Together with kWaitRounds this gives about 5 s of waiting at most: 500 rounds of 10 ms, plus the
// time spent pumping.
constexpr DWORD kRoundMillis = 10;

COLORREF colourRef(Rgb c) { return RGB(c.r, c.g, c.b); }

// Pointer moves are not in the list and go to the default handling. The horizontal wheel has to
// stay in it, because drain() looks for its marker among the recorded messages.
bool isRecorded(UINT message) {
  switch (message) {
    case WM_LBUTTONDOWN:
    case WM_LBUTTONUP:
    case WM_RBUTTONDOWN:
    case WM_RBUTTONUP:
    case WM_MBUTTONDOWN:
    case WM_MBUTTONUP:
    case WM_MOUSEWHEEL:
    case WM_MOUSEHWHEEL:
    case WM_KEYDOWN:
    case WM_KEYUP:
    case WM_SYSKEYDOWN:
    case WM_SYSKEYUP:
      return true;
    default:
      return false;
  }
}

// The marker that ends a drain: a turn of the horizontal wheel, which our
// injection never sends, and which changes neither the pointer's position
// nor the state of any key or button.
constexpr int kMarkerDelta = 7;

// Goes through SendInput like real input, so it queues behind whatever was injected earlier. A
// delta of 7 also differs from a full wheel notch, which is 120.
void sendMarker() {
  INPUT marker{};
  marker.type = INPUT_MOUSE;
  marker.mi.mouseData = kMarkerDelta;
  marker.mi.dwFlags = MOUSEEVENTF_HWHEEL;
  SendInput(1, &marker, sizeof marker);
}

}  // namespace

int screenWidth() { return GetSystemMetrics(SM_CXSCREEN); }
int screenHeight() { return GetSystemMetrics(SM_CYSCREEN); }

// The window class is registered once per process, on first construction. If registration or
// creation fails, window_ stays null and ready() and prepare() return false.
TestWindow::TestWindow() {
  static const bool registered = [] {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &TestWindow::windowProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = kClassName;
    return RegisterClassExW(&wc) != 0;
  }();
  if (!registered) return;
  window_ = CreateWindowExW(WS_EX_TOPMOST, kClassName, L"morvek media test", WS_POPUP | WS_VISIBLE,
                            0, 0, screenWidth(), screenHeight(), nullptr, nullptr,
                            GetModuleHandleW(nullptr), this);
  prepare();
}

TestWindow& TestWindow::shared() {
  static TestWindow* const window = new TestWindow();  // goes with the process
  return *window;
}

bool TestWindow::prepare() {
  if (window_ == nullptr) return false;
  // Windows may refuse or delay a change of foreground window, so the request is repeated each
  // round until ready() holds.
  for (int i = 0; i < kWaitRounds && !ready(); ++i) {
    SetForegroundWindow(window_);
    SetFocus(window_);
    pump();
    if (!ready()) Sleep(kRoundMillis);
  }
  usePointer(nullptr);
  drain();
  return ready();
}

TestWindow::~TestWindow() {
  if (window_ != nullptr) DestroyWindow(window_);
  pump();
}

// GetFocus sees only the calling thread's focus, so this can be true only on the window's own
// thread.
bool TestWindow::ready() const {
  return window_ != nullptr && IsWindowVisible(window_) && GetForegroundWindow() == window_ &&
         GetFocus() == window_;
}

// There is no TranslateMessage, so key presses yield no WM_CHAR; tests see the bare key messages.
void TestWindow::pump() {
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
}

LRESULT CALLBACK TestWindow::windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  // The object pointer arrives with the creation data and is stored for later messages. Until
  // CreateWindowExW returns, window_ is still null, so messages sent during creation take the
  // default path below.
  if (message == WM_NCCREATE) {
    const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* self = reinterpret_cast<TestWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (self == nullptr || self->window_ != window) {
    return DefWindowProcW(window, message, wParam, lParam);
  }
  return self->handle(message, wParam, lParam);
}

LRESULT TestWindow::handle(UINT message, WPARAM wParam, LPARAM lParam) {
  if (isRecorded(message)) {
    // Key messages are not passed on: Alt and F10 would enter menu mode.
    received_.push_back({message, wParam, lParam});
    return 0;
  }
  switch (message) {
    case WM_SETCURSOR:
      if (LOWORD(lParam) == HTCLIENT) {
        SetCursor(cursor_);
        // TRUE ends the handling here; passing the message on could let the default procedure
        // choose another cursor.
        return TRUE;
      }
      break;
    case WM_ERASEBKGND:
      return 1;  // WM_PAINT covers every pixel
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(window_, &ps);
      draw(dc);
      EndPaint(window_, &ps);
      return 0;
    }
    default:
      break;
  }
  return DefWindowProcW(window_, message, wParam, lParam);
}

void TestWindow::draw(HDC dc) {
  RECT client;
  GetClientRect(window_, &client);
  if (!pixels_.empty()) {
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = client.right;
    info.bmiHeader.biHeight = -client.bottom;  // top row first
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    // Reads client.right x client.bottom pixels from pixels_. paintPixels sizes the buffer by the
    // screen, which is also the size the window was created with.
    SetDIBitsToDevice(dc, 0, 0, client.right, client.bottom, 0, 0, 0, client.bottom,
                      pixels_.data(), &info, DIB_RGB_COLORS);
    return;
  }
  HBRUSH brush = CreateSolidBrush(colourRef(backdrop_));
  FillRect(dc, &client, brush);
  DeleteObject(brush);
  for (const Fill& f : fills_) {
    brush = CreateSolidBrush(colourRef(f.colour));
    FillRect(dc, &f.rect, brush);
    DeleteObject(brush);
  }
}

// Reads the colours back from the screen's device context, so a window on top or a delayed display
// update keeps it waiting. The match is exact, and with no probes the first round succeeds.
bool TestWindow::waitForScreen(const std::vector<std::pair<POINT, Rgb>>& probes) {
  RedrawWindow(window_, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW);
  for (int i = 0; i < kWaitRounds; ++i) {
    pump();
    HDC screen = GetDC(nullptr);
    bool shown = screen != nullptr;
    for (const auto& [at, colour] : probes) {
      if (!shown) break;
      shown = GetPixel(screen, at.x, at.y) == colourRef(colour);
    }
    if (screen != nullptr) ReleaseDC(nullptr, screen);
    if (shown) return true;
    Sleep(kRoundMillis);
  }
  return false;
}

bool TestWindow::paint(Rgb backdrop, std::vector<Fill> fills) {
  // An empty pixels_ is what makes draw() use the backdrop and fills.
  pixels_.clear();
  backdrop_ = backdrop;
  fills_ = std::move(fills);
  std::vector<std::pair<POINT, Rgb>> probes;
  for (const Fill& f : fills_) {
    // Probes the centre: a fill from 20 to 60 is checked at 40. A later fill must not cover that
    // point in another colour, or the wait fails.
    probes.push_back({{(f.rect.left + f.rect.right) / 2, (f.rect.top + f.rect.bottom) / 2}, f.colour});
  }
  return waitForScreen(probes);
}

bool TestWindow::paintPixels(std::function<Rgb(int x, int y)> colourAt) {
  const int w = screenWidth(), h = screenHeight();
  pixels_.assign(std::size_t(w) * h, 0);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const Rgb c = colourAt(x, y);
      // Red lands in bits 16 to 23, green in 8 to 15 and blue in 0 to 7: (220, 30, 30) becomes
      // 0x00DC1E1E.
      pixels_[std::size_t(y) * w + x] = std::uint32_t(c.r) << 16 | std::uint32_t(c.g) << 8 | c.b;
    }
  }
  std::vector<std::pair<POINT, Rgb>> probes;
  for (POINT at : {POINT{0, 0}, POINT{w - 1, 0}, POINT{0, h - 1}, POINT{w - 1, h - 1},
                   POINT{w / 2, h / 2}}) {
    // colourAt is called a second time for these points, so it must give the same colour for the
    // same position.
    probes.push_back({at, colourAt(at.x, at.y)});
  }
  return waitForScreen(probes);
}

// Sets the image at once and keeps it for later WM_SETCURSOR messages. The window does not own the
// cursor, which must outlive its use here.
void TestWindow::usePointer(HCURSOR cursor) {
  cursor_ = cursor;
  SetCursor(cursor);
}

std::vector<TestWindow::Received> TestWindow::drain() {
  sendMarker();
  bool markerSeen = false;
  std::vector<Received> seen;
  for (int i = 0; i < kWaitRounds && !markerSeen; ++i) {
    pump();
    // Takes the whole batch and leaves received_ empty for the next pump. Messages behind the
    // marker in the same batch are still returned.
    for (const Received& r : std::exchange(received_, {})) {
      if (r.message == WM_MOUSEHWHEEL && GET_WHEEL_DELTA_WPARAM(r.wParam) == kMarkerDelta) {
        markerSeen = true;
      } else {
        seen.push_back(r);
      }
    }
    // Sleeps up to 10 ms but wakes as soon as new input or messages arrive.
    if (!markerSeen) MsgWaitForMultipleObjects(0, nullptr, FALSE, kRoundMillis, QS_ALLINPUT);
  }
  if (!markerSeen) ADD_FAILURE() << "the marker never reached the test window";
  return seen;
}

SolidPointer::SolidPointer(Rgb colour) {
  constexpr int kImage = 32;
  BITMAPV5HEADER header{};
  header.bV5Size = sizeof header;
  header.bV5Width = kImage;
  // A negative height puts the top row first, so px[0] is the top-left pixel.
  header.bV5Height = -kImage;
  header.bV5Planes = 1;
  header.bV5BitCount = 32;
  header.bV5Compression = BI_BITFIELDS;
  header.bV5RedMask = 0x00FF0000;
  header.bV5GreenMask = 0x0000FF00;
  header.bV5BlueMask = 0x000000FF;
  header.bV5AlphaMask = 0xFF000000;
  void* bits = nullptr;
  HDC screen = GetDC(nullptr);
  HBITMAP image = CreateDIBSection(screen, reinterpret_cast<BITMAPINFO*>(&header), DIB_RGB_COLORS,
                                   &bits, nullptr, 0);
  ReleaseDC(nullptr, screen);
  // cursor_ stays null then, and handle() returns null.
  if (image == nullptr) return;
  auto* px = static_cast<std::uint32_t*>(bits);
  const std::uint32_t opaque =
      0xFF000000u | std::uint32_t(colour.r) << 16 | std::uint32_t(colour.g) << 8 | colour.b;
  for (int y = 0; y < kImage; ++y) {
    for (int x = 0; x < kImage; ++x) px[y * kImage + x] = (x < kSide && y < kSide) ? opaque : 0;
  }
  HBITMAP mask = CreateBitmap(kImage, kImage, 1, 1, nullptr);
  ICONINFO info{};
  info.fIcon = FALSE;
  info.xHotspot = kHotSpot;
  info.yHotspot = kHotSpot;
  info.hbmMask = mask;
  info.hbmColor = image;
  cursor_ = reinterpret_cast<HCURSOR>(CreateIconIndirect(&info));
  // CreateIconIndirect copies both bitmaps, so they can be deleted whether or not it succeeded.
  DeleteObject(image);
  DeleteObject(mask);
}

SolidPointer::~SolidPointer() {
  if (cursor_ != nullptr) DestroyCursor(cursor_);
}

}  // namespace morvek::testing
