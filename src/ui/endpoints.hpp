// The handlers behind the page's requests: the frame long-poll, connect,
// password, server settings and input, and the four commands the router
// answers itself. Each translates between HTTP and JSON and an operation of
// the application core, and decides what the page is told.
#pragma once

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app/app.hpp"
#include "ui/http.hpp"

namespace morvek::ui {

// GET /frame?after=N: waits for a frame newer than N until one comes or the
// coroutine is cancelled (the page dropped the request, or the server is
// closing): 200 with the JPEG and X-Seq, 204 for a frame under 16 bytes,
// 408 "no frame" when cancelled. With "part=1" (a page that draws pieces
// over the frame it holds) and N a recent frame, the answer is of
// kPiecesType instead: only the blocks changed since N (see writePieces).
asio::awaitable<void> handleFrame(app::App& app, exchange& ex);
inline constexpr std::string_view kPiecesType = "application/x-morvek-pieces";

// POST /api/connect {"id","password"}: holds the request for the whole
// handshake; 200 {"name","ok":true} or 400 {"msg"}. A password that is not
// valid UTF-8 is refused (kPasswordNotText) before anything is dialled.
asio::awaitable<void> handleConnect(app::App& app, exchange& ex);
// POST /api/password {"password","generate"}: 200 {"ok":true,"password"};
// 400 kPasswordNotText, the password in force kept, when "password" is not
// valid UTF-8 and none is to be generated.
asio::awaitable<void> handlePassword(app::App& app, exchange& ex);
// POST /api/server {"host","port","runServer"}: 200 {"ok":true}.
asio::awaitable<void> handleServer(app::App& app, exchange& ex);
// POST /api/relay {"relay"}: the relay host and viewer dial, chosen in the
// page ("" for the build's); 200 {"ok":true} or 400 {"msg"}.
asio::awaitable<void> handleRelay(app::App& app, exchange& ex);
// POST /api/input, a `wire`: checked, clamped and forwarded to the partner
// while viewing; 204 unless it does not decode or names no known action.
asio::awaitable<void> handleInput(app::App& app, exchange& ex);

// POST /api/plain: this computer's user goes on without encryption with a
// viewer that offered none; 200 {"ok":true}, or 400 {"msg"} when no control
// waits for that choice. The body is not read.
asio::awaitable<void> handlePlain(app::App& app, exchange& ex);

// The router's own commands; the caller answers {"ok":true} whatever
// happened.
asio::awaitable<void> commandDisconnect(app::App& app);
asio::awaitable<void> commandKick(app::App& app);
// The user's "allow" or "deny" for the request shown; nothing when none is.
asio::awaitable<void> commandAnswer(app::App& app, bool allow);

inline constexpr std::string_view kBadData = "Data tidak valid";
inline constexpr std::string_view kBadInput = "Input tidak valid";
inline constexpr std::string_view kUnknownInput = "Input tidak dikenal";
inline constexpr std::string_view kNoPlainChoice = "Tidak ada kontrol yang menunggu pilihan ini.";
// /api/connect and /api/password, for a password that is not valid UTF-8.
inline constexpr std::string_view kPasswordNotText = "Password harus berupa teks UTF-8 yang sah.";

}  // namespace morvek::ui
