// The router over real loopback connections: routes, the cookie, the Host
// header, the common headers, keep-alive; and the decision itself for
// callers that a loopback test cannot be (other addresses).
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/beast/http/empty_body.hpp>
#include <gtest/gtest.h>

#include "client.hpp"
#include "ui/resources.hpp"
#include "ui/route.hpp"

namespace morvek::test {
namespace {

// Sends hand-made HTTP requests to a server that each networked test starts for itself, and
// compares status, headers and body with tables of expected rows. A request passes the Host check
// first, then the cookie and origin checks, and only then reaches its route, so the rows vary one
// condition and keep the others right. The launch tests follow a secret from the URL through its
// single use to the cookie, and on to the renewal when it comes a second time. The last test asks
// the routing function directly, without a socket.
const std::string kOtherRunCookie = "morvek=fedcba9876543210fedcba9876543210";
// One character short of the right value: a comparison that stops at the end of the shorter string
// would let this one in.
const std::string kShortCookie = "morvek=" + std::string(kToken.substr(0, kToken.size() - 1));

// The server's plain text answers end in a line feed, so the tables name the words and this adds
// the ending: "unauthorized" becomes "unauthorized\n".
std::string text(std::string_view s) { return std::string(s) + "\n"; }

// For answers given after the Host check has passed, refusals included. A request refused by its
// Host header lacks both headers, so do not use this there.
void expectProtected(const httpAnswer& a) {
  EXPECT_EQ(a.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(a.header("X-Frame-Options"), "DENY");
}

// Takes the body without its line feed, which text() adds before comparing the whole body, so
// anything extra in the answer fails too.
void expectPlain(const httpAnswer& a, unsigned status, std::string_view body) {
  EXPECT_EQ(a.status, status);
  EXPECT_EQ(a.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(a.body, text(body));
}

// The rows share one server but each has its own connection, so an answer that closes the
// connection, such as a 401 to a POST with a body, cannot disturb the next row.
TEST(Route, Table) {
  uiFixture f;
  const std::string good = f.cookie();
  struct row {
    std::string method, target, cookie;
    unsigned status;
    std::string body;  // empty: not checked
  };
  const std::string ok = "{\"ok\":true}\n";
  // Order of the checks as the rows pin it: an unknown path gives 401 without the cookie and 404
  // with it, so a caller without the cookie does not learn which paths exist. "/" is the
  // exception, with 404 for a wrong method even without the cookie. A wrong method is 404, not
  // 405; case and a trailing slash count, a query does not.
  const row rows[] = {
      {"GET", "/favicon.ico", "", 200, ""},
      {"GET", "/", "", 200, ""},
      {"POST", "/", "", 404, text("404 page not found")},
      {"POST", "/", good, 404, text("404 page not found")},
      {"PUT", "/", "", 404, text("404 page not found")},
      {"GET", "/events", "", 401, text("unauthorized")},
      {"GET", "/events", kOtherRunCookie, 401, text("unauthorized")},
      {"GET", "/events", kShortCookie, 401, text("unauthorized")},
      {"GET", "/events", good + "0", 401, text("unauthorized")},
      {"GET", "/frame", "", 401, text("unauthorized")},
      {"GET", "/frame/", good, 404, text("404 page not found")},
      {"GET", "/Frame", good, 404, text("404 page not found")},
      {"GET", "/api/connect", good, 404, text("404 page not found")},
      {"GET", "/api/allow", good, 404, text("404 page not found")},
      {"POST", "/api/allow/", good, 404, text("404 page not found")},
      {"GET", "/nope", "", 401, text("unauthorized")},
      {"GET", "/nope", good, 404, text("404 page not found")},
      {"GET", "/favicon.ico/", "", 401, text("unauthorized")},
      {"POST", "/favicon.ico", "", 401, text("unauthorized")},
      {"POST", "/favicon.ico", good, 404, text("404 page not found")},
      {"POST", "/api/allow", good, 200, ok},
      {"POST", "/api/deny", good, 200, ok},
      {"POST", "/api/kick", good, 200, ok},
      {"POST", "/api/disconnect", good, 200, ok},
      {"POST", "/api/allow", "", 401, text("unauthorized")},
      {"POST", "/api/allow?x=1", good, 200, ok},
      {"POST", "/api/input", good, 400, ""},
      {"GET", "/api/relay", good, 404, text("404 page not found")},
      {"POST", "/api/relay", "", 401, text("unauthorized")},
      {"GET", "/events/", good, 404, text("404 page not found")},
      {"OPTIONS", "/api/input", good, 404, text("404 page not found")},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.method + " " + r.target + " cookie=" + r.cookie);
    httpClient c(f.port());
    // Only POST rows carry a body. The empty object is enough for the commands that answer ok,
    // while /api/input turns it down with 400.
    const auto a = c.call(requestText(r.method, r.target, f.port(), r.cookie,
                                      r.method == "POST" ? "{}" : ""));
    EXPECT_EQ(a.status, r.status);
    if (!r.body.empty()) {
      EXPECT_EQ(a.body, r.body);
    }
    expectProtected(a);
    if (r.status == 401 || r.status == 404) {
      EXPECT_EQ(a.header("Content-Type"), "text/plain; charset=utf-8");
    }
    // The icon and the page also answer 200 but have their own types; their rows leave the body
    // empty, which keeps them out of this check.
    if (r.status == 200 && r.body == ok) {
      EXPECT_EQ(a.header("Content-Type"), "application/json; charset=utf-8");
    }
  }
}

TEST(Route, IconNeedsNoCookie) {
  uiFixture f;
  httpClient c(f.port());
  const auto a = c.call(requestText("GET", "/favicon.ico", f.port()));
  EXPECT_EQ(a.status, 200u);
  EXPECT_EQ(a.header("Content-Type"), "image/x-icon");
  // 86400 seconds is one day. The icon may be cached by anyone since it is the same for all
  // callers, unlike the page, which is no-store.
  EXPECT_EQ(a.header("Cache-Control"), "public, max-age=86400");
  expectProtected(a);
  EXPECT_EQ(a.body, ui::iconICO());
  EXPECT_FALSE(a.has("Set-Cookie"));
}

// The served icon is the program's icon file, as the generator draws it.
TEST(Route, IconIsTheProgramIcon) {
  // Binary mode matters on Windows, where text mode would change line endings inside the image
  // data and make the comparison fail.
  std::ifstream in(MORVEK_RES_ICON, std::ios::binary);
  ASSERT_TRUE(in) << MORVEK_RES_ICON;
  // The extra parentheses around the first iterator are needed: without them the line would
  // declare a function instead of a string.
  const std::string committed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(committed, ui::iconICO()) << "regenerate: python3 src/ui/make_icon.py src/res";
  // Seven 32-bit PNG images, 16 to 256 pixels, smallest first.
  const std::string_view ico = ui::iconICO();
  // The file header takes 6 bytes and each directory entry 16, so 6 + 7 * 16 = 118 bytes must
  // exist before the loop below reads the entries through a raw pointer.
  ASSERT_GE(ico.size(), 6u + 7 * 16);
  // The length is given because the literal starts with a zero byte; without it the view would be
  // empty. The fields are 16-bit little-endian: reserved 0, type 1 for icons, 7 images.
  EXPECT_EQ(ico.substr(0, 6), std::string_view("\0\0\1\0\7\0", 6));
  const int sizes[] = {16, 24, 32, 48, 64, 128, 256};
  for (int i = 0; i < 7; ++i) {
    const auto* e = reinterpret_cast<const unsigned char*>(ico.data() + 6 + 16 * i);
    // The width is a single byte, so 256 does not fit and the format writes it as 0: 256 % 256 =
    // 0, while 128 stays 128.
    EXPECT_EQ(e[0], sizes[i] % 256);
    EXPECT_EQ(e[6] | (e[7] << 8), 32);
    // The image's offset from the start of the file, little-endian. The top byte is widened before
    // the shift, since shifting it by 24 as an int could overflow.
    const std::size_t at = e[12] | (e[13] << 8) | (e[14] << 16) | (std::size_t(e[15]) << 24);
    // Must stop the test on failure: substr throws when its start lies past the end of the data.
    ASSERT_LT(at + 8, ico.size());
    EXPECT_EQ(ico.substr(at, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));
  }
}

TEST(Route, IndexIsThePageWithoutTheCookie) {
  uiFixture f;
  httpClient c(f.port());
  const auto a = c.call(requestText("GET", "/", f.port()));
  EXPECT_EQ(a.status, 200u);
  // Any local account may load the page; only the program's window gets in.
  EXPECT_FALSE(a.has("Set-Cookie"));
  EXPECT_EQ(a.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(a.header("Cache-Control"), "no-store");
  // Compared as a whole string, so a change to the policy must be made here as well. It allows
  // inline script and style but no script or style files, which is why the page has to stay one
  // document.
  EXPECT_EQ(a.header("Content-Security-Policy"),
            "default-src 'none'; img-src 'self' blob: data:; style-src 'unsafe-inline'; "
            "script-src 'unsafe-inline'; connect-src 'self'");
  expectProtected(a);
  EXPECT_EQ(a.body, ui::pageHTML());
}

TEST(Route, LaunchSecretHandsOutTheCookieOnce) {
  uiFixture f;
  int used = 0;
  // The first hook is called when the secret is spent. It counts its calls, so the check at the
  // end also shows that the three wrong secrets did not trigger it.
  f.app->setWindowHooks([&used] { ++used; }, {});
  const std::string prefix = "http://127.0.0.1:" + std::to_string(f.port());
  // launchURL() is absolute, but a request line takes only path and query, so the scheme, address
  // and port are cut off, leaving "/?launch=" and the secret.
  const std::string target = f.srv->launchURL().substr(prefix.size());
  const std::string cookie =
      "morvek=" + std::string(kToken) + "; Path=/; HttpOnly; SameSite=Strict";
  struct step {
    std::string target;
    bool cookie;
  };
  // A prefix of a live secret must not count, nor one never minted.
  const step steps[] = {
      {"/?launch=" + std::string(32, '0'), false},
      {"/?launch=", false},
      {target.substr(0, target.size() - 1), false},
      {target, true},  // the window's first request
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(st.target);
    httpClient c(f.port());
    const auto a = c.call(requestText("GET", st.target, f.port()));
    // Always away from the secret, so a reload never presents it again.
    EXPECT_EQ(a.status, 303u);
    EXPECT_EQ(a.header("Location"), "/");
    // The answers differ only in this header; status and Location are the same for right and wrong
    // secrets. A header that is absent reads as an empty string.
    EXPECT_EQ(a.header("Set-Cookie"), st.cookie ? cookie : "");
    expectProtected(a);
  }
  // Spending it told the window, which removes what held the secret.
  EXPECT_EQ(used, 1);
  // Wrong guesses and one proper use raise no warning. Only a secret presented again after its use
  // does, as the next test shows.
  EXPECT_FALSE(f.app->snapshot().AccessWarn);
}

// Someone who got the window's secret and was first with it: when the
// window (or anyone) presents it again, the cookie handed out stops
// working, the thief's open event stream ends, the page is told and the
// window gets a fresh way in that works.
TEST(Route, SecretPresentedAgainRevokesTheAccessGiven) {
  uiFixture f;
  std::vector<std::string> renewed;
  // Guards the list of URLs, which the hook fills while the server handles a request and the test
  // reads from its own thread.
  std::mutex m;
  f.app->setWindowHooks({}, [&](const std::string& url) {
    std::lock_guard g(m);
    renewed.push_back(url);
  });
  const std::string prefix = "http://127.0.0.1:" + std::to_string(f.port());
  const std::string target = f.srv->launchURL().substr(prefix.size());

  httpClient thief(f.port());
  const auto first = thief.call(requestText("GET", target, f.port()));
  // "morvek=" is 7 characters, so this keeps name and value and drops the attributes after them,
  // which belong in Set-Cookie but not in a Cookie header.
  const std::string stolen = first.header("Set-Cookie").substr(0, 7 + kToken.size());
  ASSERT_EQ(stolen, "morvek=" + std::string(kToken));
  httpClient stream(f.port());
  ASSERT_TRUE(stream.send(requestText("GET", "/events", f.port(), stolen)));
  ASSERT_EQ(stream.readHeader().status, 200u);
  std::string snapshot;  // the snapshot, however the bytes come
  // The stream has no end to wait for, so pieces are collected until the snapshot's closing field
  // shows up, for at most 20 reads of one second. Seeing false here proves that the warning
  // checked later comes from the second use.
  for (int i = 0; i < 20 && snapshot.find("\"accessWarn\":false}") == std::string::npos; ++i) {
    snapshot += stream.readSome(1s);
  }
  ASSERT_NE(snapshot.find("\"accessWarn\":false}"), std::string::npos) << snapshot;

  httpClient window(f.port());
  // From here on the order matters: this request replaces the token, and the checks below look at
  // what that did to the open stream, the old cookie and the window's URL.
  const auto second = window.call(requestText("GET", target, f.port()));
  EXPECT_EQ(second.status, 303u);
  // The second caller gets no cookie either, since the server cannot tell which of the two was the
  // window. The way back in is the URL given to the hook.
  EXPECT_EQ(second.header("Set-Cookie"), "");
  EXPECT_TRUE(f.app->snapshot().AccessWarn);
  EXPECT_TRUE(stream.closedWithin(5s));
  EXPECT_NE(f.app->token.value(), kToken);
  EXPECT_EQ(f.call("POST", "/api/allow", "{}").status, 401u);  // the fixture's cookie is the old one
  httpClient late(f.port());
  EXPECT_EQ(late.call(requestText("GET", "/events", f.port(), stolen)).status, 401u);

  std::vector<std::string> urls;
  {
    // Copied under the lock, so the checks below work on a list that the hook can no longer
    // change.
    std::lock_guard g(m);
    urls = renewed;
  }
  ASSERT_EQ(urls.size(), 1u);
  // rfind with position 0 tests for a prefix only. It must hold before the next request cuts that
  // prefix off to get its target.
  ASSERT_EQ(urls[0].rfind(prefix + "/?launch=", 0), 0u) << urls[0];
  httpClient fresh(f.port());
  const auto in = fresh.call(requestText("GET", urls[0].substr(prefix.size()), f.port()));
  // The cookie now carries the new token, read from the app, because kToken stopped being valid
  // with the second use.
  EXPECT_EQ(in.header("Set-Cookie"),
            "morvek=" + f.app->token.value() + "; Path=/; HttpOnly; SameSite=Strict");
}

// The gate is handed its time, so expiry is tested by passing a later moment instead of sleeping.
// The lifetime excludes its end: at t0 + kLifetime a secret is stale, one millisecond earlier it
// still works. A stale try spends the secret as well, so the next try reports it as used again.
TEST(LaunchGate, SecretsAreSingleUseAndShortLived) {
  using use = ui::launchGate::use;
  ui::launchGate gate;
  const auto t0 = ui::launchGate::clock::now();
  const std::string a = gate.mint(t0);
  const std::string b = gate.mint(t0);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  EXPECT_EQ(gate.redeem(a, t0 + ui::launchGate::kLifetime), use::invalid);  // stale
  EXPECT_EQ(gate.redeem(a, t0), use::again);                                 // and spent
  EXPECT_EQ(gate.redeem(b, t0 + ui::launchGate::kLifetime - 1ms), use::fresh);
  EXPECT_EQ(gate.redeem(b, t0), use::again);
  EXPECT_EQ(gate.redeem(b, t0), use::invalid);  // told once
  EXPECT_EQ(gate.redeem(std::string(32, 'a'), t0), use::invalid);
  // Only the newest few are kept, unspent or spent.
  std::vector<std::string> many;
  // One more than the gate keeps, so the oldest, many[0], is pushed out unspent and then counts as
  // never minted; many[1] and later remain.
  for (std::size_t i = 0; i < ui::launchGate::kKept + 1; ++i) many.push_back(gate.mint(t0));
  EXPECT_EQ(gate.redeem(many.front(), t0), use::invalid);
  for (std::size_t i = 1; i < many.size(); ++i) EXPECT_EQ(gate.redeem(many[i], t0), use::fresh);
  EXPECT_EQ(gate.redeem(many.back(), t0), use::again);
  // Spending more than kKept forgets the oldest spent.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(gate.redeem(gate.mint(t0), t0), use::fresh);
  EXPECT_EQ(gate.redeem(many[1], t0), use::invalid);
  EXPECT_EQ(gate.redeem(many[2], t0), use::again);
}

// Requests a page of another origin can make with the cookie attached
// (cookies do not tell ports apart) are refused; the page's own pass.
TEST(Route, OnlyThePagesOwnOriginActs) {
  uiFixture f;
  const std::string port = std::to_string(f.port());
  const std::string own = "http://127.0.0.1:" + port;
  struct row {
    std::string method, target, headers;
    unsigned status;
  };
  const std::string json = "Content-Type: application/json\r\n";
  // The Origin must equal the server's own address exactly: localhost, a trailing slash, "null" or
  // a second Origin header are all refused. A missing Origin passes, as the cookie alone is enough
  // outside a browser. POST also needs exactly one Content-Type, and it must be JSON; a charset
  // parameter is allowed.
  const row rows[] = {
      // The page's own requests, as browsers send them.
      {"POST", "/api/allow", json + "Origin: " + own + "\r\nSec-Fetch-Site: same-origin\r\n", 200},
      {"POST", "/api/allow", "Content-Type: application/json; charset=utf-8\r\nOrigin: " + own + "\r\n", 200},
      {"GET", "/events", "Sec-Fetch-Site: same-origin\r\n", 200},
      {"POST", "/api/kick", json, 200},  // no browser: the cookie alone
      // Another origin: another port of this computer, another name, none.
      {"POST", "/api/allow", json + "Origin: http://127.0.0.1:1\r\n", 403},
      {"POST", "/api/allow", json + "Origin: http://localhost:" + port + "\r\n", 403},
      {"POST", "/api/allow", json + "Origin: null\r\n", 403},
      {"POST", "/api/allow", json + "Origin: " + own + "/\r\n", 403},
      {"POST", "/api/allow", json + "Origin: " + own + "\r\nOrigin: http://evil\r\n", 403},
      {"POST", "/api/password", json + "Sec-Fetch-Site: same-site\r\n", 403},
      {"POST", "/api/password", json + "Sec-Fetch-Site: cross-site\r\n", 403},
      {"GET", "/events", "Sec-Fetch-Site: same-site\r\n", 403},
      {"GET", "/frame", "Origin: http://127.0.0.1:1\r\n", 403},
      // Bodies a form or a no-cors fetch can send without asking first.
      {"POST", "/api/password", "Content-Type: text/plain\r\n", 403},
      {"POST", "/api/password", "Content-Type: application/x-www-form-urlencoded\r\n", 403},
      {"POST", "/api/allow", "Content-Type: multipart/form-data; boundary=x\r\n", 403},
      {"POST", "/api/allow", "", 403},
      {"POST", "/api/allow", json + json, 403},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.method + " " + r.target + " " + r.headers);
    httpClient c(f.port());
    const std::string body = r.method == "POST" ? "{}" : "";
    // Put together by hand, so that a row decides alone which Origin, Sec-Fetch-Site and
    // Content-Type lines are sent, including none or two of a kind. The cookie is right in each
    // row, so a 403 cannot come from it.
    std::string req = r.method + " " + r.target + " HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                      "\r\nCookie: " + f.cookie() + "\r\n" + r.headers;
    if (r.method == "POST") req += "Content-Length: 2\r\n";
    req += "\r\n" + body;
    httpAnswer a;
    if (r.target == "/events") {
      // A stream that starts is not read to its end.
      ASSERT_TRUE(c.send(req));
      a = c.readHeader();
    } else {
      a = c.call(req);
      // These refusals give a reason after the colon, whereas one for a wrong Host header is the
      // bare word "forbidden".
      if (r.status == 403) EXPECT_EQ(a.body.rfind("forbidden: ", 0), 0u) << a.body;
    }
    EXPECT_EQ(a.status, r.status);
    if (r.status == 403) expectProtected(a);
  }
  // The number of rows above that expect 403. A refused row added to or removed from the table
  // changes this count too.
  EXPECT_EQ(f.srv->refusedRequests(), 14u);
}

// The page is one document: style and script inline, nothing linked.
TEST(Route, PageIsSelfContained) {
  const std::string_view page = ui::pageHTML();
  // Position 0 makes this a prefix test: nothing, not even a blank, may come before the doctype.
  EXPECT_EQ(page.rfind("<!doctype html>", 0), 0u);
  EXPECT_NE(page.find("<html lang=\"id\">"), std::string_view::npos);
  EXPECT_NE(page.find("<title>Morvek Remote</title>"), std::string_view::npos);
  EXPECT_NE(page.find("<style>"), std::string_view::npos);
  EXPECT_NE(page.find("<script>"), std::string_view::npos);
  EXPECT_EQ(page.find("<script src"), std::string_view::npos);
  EXPECT_EQ(page.find("stylesheet"), std::string_view::npos);
}

TEST(Route, HostHeaderMustNameThisServer) {
  uiFixture f;
  const std::string p = std::to_string(f.port());
  // A neighbouring port that is still a valid number: 4000 gives 4001, and 65535 wraps to 1
  // instead of becoming 65536.
  const std::string other = std::to_string(f.port() == 65535 ? 1 : f.port() + 1);
  struct row {
    std::string host;
    bool allowed;
  };
  const row rows[] = {
      {"127.0.0.1:" + p, true},
      {"localhost:" + p, true},
      {"LocalHost:" + p, true},
      {"[::1]:" + p, true},
      {"-", false},  // no Host header at all
      {"", false},
      {"127.0.0.1", false},
      {"localhost", false},
      {"127.0.0.1:" + other, false},
      {"evil.example:" + p, false},
      {"127.0.0.2:" + p, false},
      {"localhost.:" + p, false},
      {"127.0.0.1:" + p + " ", true},  // trailing white space is not part of a header value
      {"127.0.0.1:0" + p, false},
  };
  for (const auto& r : rows) {
    // The cookie is sent with each of these, and the page and the icon need none, so a refusal can
    // only come from the Host header. The four targets show that the check comes before the
    // routes.
    for (const std::string target : {"/", "/favicon.ico", "/events", "/api/allow"}) {
      SCOPED_TRACE("Host [" + r.host + "] " + target);
      httpClient c(f.port());
      const std::string method = target == "/api/allow" ? "POST" : "GET";
      // HTTP/1.1 requires a Host header, so the row without one is sent as HTTP/1.0, where leaving
      // it out is valid.
      c.send(requestText(method, target, f.port(), f.cookie(), "", r.host,
                         r.host == "-" ? "1.0" : "1.1"));
      // An accepted event stream goes on without end, so only its header is read. A refused one is
      // an ordinary answer with a body to check.
      const auto a = target == "/events" && r.allowed ? c.readHeader() : c.read();
      if (r.allowed) {
        EXPECT_EQ(a.status, 200u);
      } else {
        expectPlain(a, 403, "forbidden");
        // Refused before the common headers are set.
        EXPECT_FALSE(a.has("X-Content-Type-Options"));
        EXPECT_FALSE(a.has("Set-Cookie"));
      }
    }
  }
  // Two Host headers, even both right, are refused.
  httpClient c(f.port());
  const auto a = c.call("GET / HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\nHost: 127.0.0.1:" + p +
                        "\r\n\r\n");
  expectPlain(a, 403, "forbidden");
}

TEST(Route, CookieCases) {
  uiFixture f;
  const std::string t(kToken);
  struct row {
    std::string header;  // the whole Cookie header lines
    bool ok;
  };
  // Several Cookie headers count as one list, and the first cookie of that name decides: the right
  // value followed by "x" passes, "x" followed by the right value does not. Quotes around the
  // value are dropped, and the name must match in case and in full.
  const row rows[] = {
      {"Cookie: morvek=" + t + "\r\n", true},
      {"Cookie: a=b; morvek=" + t + "; c=d\r\n", true},
      {"Cookie: a=b\r\nCookie: morvek=" + t + "\r\n", true},
      {"Cookie: morvek=\"" + t + "\"\r\n", true},
      {"Cookie: morvek=" + t + "\r\nCookie: morvek=x\r\n", true},
      {"Cookie: morvek=x; morvek=" + t + "\r\n", false},  // the first one counts
      {"Cookie: Morvek=" + t + "\r\n", false},
      {"Cookie: morvek=" + t.substr(0, 31) + "F\r\n", false},
      {"Cookie: morvek=" + t.substr(1) + "0\r\n", false},
      {"Cookie: morvek=\r\n", false},
      {"Cookie: morvek\r\n", false},
      {"Cookie: xmorvek=" + t + "\r\n", false},
      {"", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.header);
    httpClient c(f.port());
    const auto a = c.call("POST /api/kick HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(f.port()) +
                          "\r\n" + r.header +
                          "Content-Type: application/json\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(a.status, r.ok ? 200u : 401u);
  }
}

TEST(Route, KeepsTheConnectionForTheNextRequest) {
  uiFixture f;
  httpClient c(f.port());
  const auto a = c.call(requestText("GET", "/", f.port()));
  EXPECT_EQ(a.status, 200u);
  EXPECT_TRUE(a.keepAlive);
  // A body the router does not read is skipped.
  const auto b = c.call(requestText("POST", "/api/deny", f.port(), f.cookie(), "{\"x\":1}"));
  EXPECT_EQ(b.status, 200u);
  const auto d = c.call(requestText("GET", "/favicon.ico", f.port()));
  EXPECT_EQ(d.status, 200u);
  EXPECT_EQ(d.body, ui::iconICO());
  // HTTP/1.0 without keep-alive ends the connection after the answer.
  httpClient old(f.port());
  const auto e = old.call(requestText("GET", "/favicon.ico", f.port(), {}, {}, {}, "1.0"));
  EXPECT_EQ(e.status, 200u);
  EXPECT_TRUE(old.closedWithin(10s));
}

TEST(Route, HeaderMustArriveWithinFiveSeconds) {
  uiFixture f;
  httpClient c(f.port());
  // The blank line that ends a header is missing, so the request is never complete and its Host
  // value, which lacks the port, is never judged.
  ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
  // The wait is longer than the limit, so this proves that the connection ends, not the exact
  // moment it does.
  EXPECT_TRUE(c.closedWithin(15s));
  EXPECT_TRUE(f.waitConnections(0));
}

// One local program must not tie up the server: headers beyond 16 KiB end
// their connection, and connections that have not shown the cookie hold at
// most 48 places: for each one beyond, the one accepted longest ago is
// closed.
TEST(Route, HeaderSizeAndConnectionsAreCapped) {
  uiFixture f;
  const std::string host = "Host: 127.0.0.1:" + std::to_string(f.port()) + "\r\n";
  {
    httpClient c(f.port());
    // 15000 bytes of padding plus the other lines stay below 16 KiB, which is 16384 bytes; the
    // 17000 in the next block go beyond it.
    EXPECT_EQ(c.call("GET / HTTP/1.1\r\n" + host + "X-Pad: " + std::string(15000, 'a') + "\r\n\r\n").status, 200u);
  }
  {
    httpClient c(f.port());
    ASSERT_TRUE(c.send("GET / HTTP/1.1\r\n" + host + "X-Pad: " + std::string(17000, 'a') + "\r\n\r\n"));
    EXPECT_TRUE(c.closedWithin(5s));
  }
  // The counts below are exact, so the two connections above must be gone first or they would take
  // up places.
  ASSERT_TRUE(f.waitConnections(0));
  std::vector<std::unique_ptr<httpClient>> idle;
  for (int i = 0; i < 64; ++i) {
    idle.push_back(std::make_unique<httpClient>(f.port()));
    ASSERT_TRUE(idle.back()->send("GET / HTTP/1.1\r\n"));  // a header that never ends
  }
  // 64 opened with 48 places means the first 16 are closed, idle[0] to idle[15]. They were opened
  // one after another, so their index is also their age.
  for (int i = 0; i < 16; ++i) EXPECT_TRUE(idle[i]->closedWithin(2s)) << i;
  ASSERT_TRUE(f.waitConnections(48));
  httpClient over(f.port());
  EXPECT_EQ(over.call(requestText("GET", "/favicon.ico", f.port())).status, 200u);
  // The new connection makes 49, so the oldest one left goes. That leaves idle[17] to idle[63],
  // which are 47, and the new one: 48 again.
  EXPECT_TRUE(idle[16]->closedWithin(2s));
  EXPECT_TRUE(f.waitConnections(48));
  idle.clear();
  ASSERT_TRUE(f.waitConnections(0));
  httpClient again(f.port());
  EXPECT_EQ(again.call(requestText("GET", "/", f.port())).status, 200u);
}

TEST(Route, MalformedRequestsEndTheirConnection) {
  uiFixture f;
  // The first string holds zero bytes, so its length is given; a plain literal would end at the
  // first of them. The last is 2 MiB without a line end, far beyond the header limit.
  for (const std::string& junk :
       {std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11), std::string("GET\r\n\r\n"),
        std::string(2 << 20, 'A')}) {
    httpClient c(f.port());
    // The result is not checked, because the server may close the connection before the whole 2
    // MiB has been sent.
    c.send(junk);
    EXPECT_TRUE(c.closedWithin(15s));
  }
  EXPECT_TRUE(f.waitConnections(0));
}

TEST(Route, OnlyLoopbackCallers) {
  namespace ip = asio::ip;
  struct row {
    const char* addr;
    bool loopback;
  };
  const row rows[] = {
      {"127.0.0.1", true},      {"127.45.6.7", true},     {"::1", true},
      {"::ffff:127.0.0.1", true}, {"10.0.0.1", false},    {"192.168.1.20", false},
      {"0.0.0.0", false},       {"::ffff:10.0.0.1", false}, {"2001:db8::1", false},
      {"::", false},
  };
  http::request<http::empty_body> req{http::verb::get, "/favicon.ico", 11};
  // Names the same port that is passed to routeOf below, so the Host check passes and the caller's
  // address alone decides.
  req.set(http::field::host, "127.0.0.1:4000");
  for (const auto& r : rows) {
    SCOPED_TRACE(r.addr);
    const auto a = ip::make_address(r.addr);
    EXPECT_EQ(ui::loopbackCaller(a), r.loopback);
    // The icon needs no cookie, so the result is the icon exactly when the address is accepted.
    EXPECT_EQ(ui::routeOf(kToken, a, 4000, req) == ui::routeKind::icon, r.loopback);
  }
}

}  // namespace
}  // namespace morvek::test
