// An instance's UI server for the page tests, scripted over standard input.
// With the argument --host-loop it is a whole desktop instance instead (its
// settings in APPDATA, a fresh ID, the host loop running against a stand-in
// screen), whose state comes from the host loop and the page's commands.
// Prints "url <page URL>" once serving, then reads one JSON command per
// line and answers each with "ok":
//   {"state":{...}}  sets the fields the page shows (keys as in the state
//                    snapshot) and publishes the new state
//   {"toast":"..."}  raises a toast
//   {"launch":true}  answers "launch <URL>" instead: the page's address with
//                    a fresh one-time secret, as the window is given
// and ends at the end of its input.
#include <cstdio>
#include <iostream>
#include <string>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "app/app.hpp"
#include "app/config.hpp"
#include "support/fake_screen.hpp"
#include "ui/server.hpp"

namespace {

namespace json = boost::json;
using morvek::app::App;

void text(const json::object& o, const char* key, std::string& out) {
  if (auto* v = o.if_contains(key); v && v->is_string()) out = std::string(v->get_string());
}
void flag(const json::object& o, const char* key, bool& out) {
  if (auto* v = o.if_contains(key); v && v->is_bool()) out = v->get_bool();
}

void setState(App& a, const json::object& o) {
  a.page().update([&](morvek::app::pageFields& f) {
    text(o, "id", f.cfg.ID);
    text(o, "password", f.cfg.Password);
    text(o, "status", f.status);
    text(o, "name", f.name);
    flag(o, "controlled", f.controlled);
    text(o, "controller", f.controller);
    flag(o, "asking", f.asking);
    text(o, "asker", f.asker);
    flag(o, "viewing", f.viewing);
    text(o, "viewId", f.viewID);
    text(o, "viewName", f.viewName);
    flag(o, "ephemeral", f.ephemeral);
    flag(o, "online", f.online);
    text(o, "lan", f.lan);
    text(o, "controlEnc", f.controlEnc);
    text(o, "controlCode", f.controlCode);
    text(o, "viewEnc", f.viewEnc);
    text(o, "viewCode", f.viewCode);
    flag(o, "plainChoice", f.plainChoice);
    flag(o, "accessWarn", f.accessWarn);
  });
}

}  // namespace

int main(int argc, char** argv) {
  const bool hostLoop = argc > 1 && std::string(argv[1]) == "--host-loop";
  std::shared_ptr<App> app;
  if (hostLoop) {
    app = morvek::app::newApp(true);
    app->screen = std::make_shared<morvek::test::FakeScreen>();
  } else {
    app = std::make_shared<App>();
    app->page().change([](morvek::app::pageFields& f) {
      f.cfg = {"123456789", "rahasia1", "127.0.0.1", 8756, true, ""};
      f.status = "Menyambungkan ke server...";
    });
    app->token.replace(morvek::app::newToken());
  }
  app->page().change([](morvek::app::pageFields& f) { f.name = "Komputer Uji"; });

  morvek::app::Error err;
  auto server = morvek::ui::server::start(*app, err);
  if (!server) {
    std::fprintf(stderr, "%s\n", err.value_or("?").c_str());
    return 1;
  }
  if (hostLoop) app->startHostLoop();
  std::printf("url %s\n", server->url().c_str());
  std::fflush(stdout);

  std::string line;
  while (std::getline(std::cin, line)) {
    boost::system::error_code ec;
    const json::value cmd = json::parse(line, ec);
    if (ec || !cmd.is_object()) {
      std::printf("bad command\n");
      std::fflush(stdout);
      continue;
    }
    const auto& o = cmd.get_object();
    if (o.contains("launch")) {
      std::printf("launch %s\n", server->launchURL().c_str());
      std::fflush(stdout);
      continue;
    }
    if (auto* s = o.if_contains("state"); s && s->is_object()) setState(*app, s->get_object());
    if (auto* t = o.if_contains("toast"); t && t->is_string()) app->page().toast(t->get_string());
    std::printf("ok\n");
    std::fflush(stdout);
  }
  if (hostLoop) app->shutdown();
  server->close();
  return 0;
}
