// Viewer admission, approval answers and the end of a viewer.
#include <thread>

#include "relay_fixture.hpp"

namespace morvek::relay {
namespace {

using namespace std::chrono_literals;
using test::text;

using RelayProtocol = RelayTest;

// Gives the full encoded record, so comparisons against it also pin field order and the omission
// of empty fields: errText("Password salah") is {"t":"err","msg":"Password salah"}.
std::string errText(const std::string& msg) { return proto::mustJSON(proto::errOf(msg)); }

// Several rows break more than one rule, which fixes the order of the checks by the text that
// comes back: the form of the ID, then the form of the password, then the lookup of the host, then
// the password itself. A fresh ID with "abc" is both unknown and too short a password, and the
// answer is about the password.
TEST_F(RelayProtocol, RefusedRequestsInTheirOrder) {
  const std::string id = freshID();
  auto host = peer();
  ASSERT_TRUE(test::registerHost(*host, id, "rahasia"));

  const struct {
    std::string id, pw, msg;
  } cases[] = {
      {"12345", "rahasia", "ID atau password tidak valid"},
      {"", "", "ID atau password tidak valid"},             // bad ID wins over bad password
      {id, "abc", "Password salah"},                         // malformed password
      {id, "tab\tpw", "Password salah"},
      {freshID(), "rahasia", "Komputer dengan ID itu tidak online"},
      {freshID(), "abc", "Password salah"},                  // password checked before the table
      {id, "salah!", "Password salah"},
      {id, "Rahasia", "Password salah"},
  };
  for (const auto& c : cases) {
    // A refusal ends the connection, so every row needs a new viewer.
    auto v = peer();
    ASSERT_FALSE(v->sendWire(conn(c.id, c.pw)));
    auto m = v->read();
    ASSERT_TRUE(m) << c.id << " / " << c.pw;
    EXPECT_EQ(text(*m), errText(c.msg)) << c.id << " / " << c.pw;
    EXPECT_TRUE(v->closedWithin(5s));
  }
  // None of them reached the host.
  EXPECT_TRUE(host->silentFor(200ms));

  // A waiting request refuses the next; a viewing viewer refuses all others.
  auto first = peer();
  // askFor has already read the viewer's "wait" and the host's "ask", so the next messages read
  // below are the ones that "allow" causes.
  ASSERT_TRUE(askFor(*first, *host, id, "rahasia"));
  auto second = peer();
  ASSERT_FALSE(second->sendWire(conn(id, "rahasia")));
  EXPECT_EQ(text(*second->read()), errText("Sudah ada permintaan yang menunggu jawaban"));
  ASSERT_FALSE(host->sendType("allow"));
  EXPECT_EQ(first->readWire().T, "ok");
  EXPECT_EQ(host->readWire().T, "peer");
  auto third = peer();
  ASSERT_FALSE(third->sendWire(conn(id, "rahasia")));
  EXPECT_EQ(text(*third->read()), errText("Komputer ini sedang dikontrol orang lain"));
  // The wrong password is still "Password salah" while controlled.
  auto fourth = peer();
  ASSERT_FALSE(fourth->sendWire(conn(id, "nope!")));
  EXPECT_EQ(text(*fourth->read()), errText("Password salah"));

  // The viewing session goes on undisturbed.
  ASSERT_FALSE(first->sendType("ping"));
  // The pong is the next message on this connection, so the refusals of the others put nothing in
  // front of it, such as a "bye".
  EXPECT_EQ(first->readWire().T, "pong");
}

// Either viewer may win the race, so both outcomes are accepted, but one must wait and the other
// be refused. The refusal speaks of a waiting request, not of a controlled computer, because the
// host has not answered yet.
TEST_F(RelayProtocol, TwoViewersAtOnceGetOneWaitAndOneRefusal) {
  const std::string id = freshID();
  auto host = peer();
  ASSERT_TRUE(test::registerHost(*host, id, "rahasia"));
  auto a = peer();
  auto b = peer();
  std::thread ta([&] { a->sendWire(conn(id, "rahasia", "A")); });
  std::thread tb([&] { b->sendWire(conn(id, "rahasia", "B")); });
  ta.join();
  tb.join();
  const std::string ra = text(*a->read());
  const std::string rb = text(*b->read());
  const std::string wait = R"({"t":"wait"})";
  const std::string busy = errText("Sudah ada permintaan yang menunggu jawaban");
  EXPECT_TRUE((ra == wait && rb == busy) || (ra == busy && rb == wait)) << ra << " / " << rb;
  auto ask = host->readWire();
  EXPECT_EQ(ask.T, "ask");
  // The name ties the host's question to the viewer that was told to wait; the silence after it
  // shows that the loser raised no second question.
  EXPECT_EQ(ask.Name, ra == wait ? "A" : "B");
  EXPECT_TRUE(host->silentFor(200ms));
}

// Covers both directions: the viewer's name reaches the host in "ask", the host's name reaches the
// viewer in "ok". A name of only a tab and a newline has nothing left after cleaning and becomes
// "Komputer".
TEST_F(RelayProtocol, ViewerNameIsCleaned) {
  const std::string id = freshID();
  auto host = peer();
  ASSERT_TRUE(test::registerHost(*host, id, "rahasia", "  \x01Kantor  "));
  auto v = peer();
  ASSERT_FALSE(v->sendWire(conn(id, "rahasia", "\t\n")));
  EXPECT_EQ(v->readWire().T, "wait");
  EXPECT_EQ(text(*host->read()), R"({"t":"ask","name":"Komputer"})");
  ASSERT_FALSE(host->sendType("allow"));
  EXPECT_EQ(text(*v->read()), R"({"t":"ok","name":"Kantor","role":"viewer"})");
}

TEST_F(RelayProtocol, DenyRefusesTheWaitingViewer) {
  const std::string id = freshID();
  auto host = peer();
  ASSERT_TRUE(test::registerHost(*host, id, "rahasia"));
  auto v = peer();
  ASSERT_TRUE(askFor(*v, *host, id, "rahasia"));
  ASSERT_FALSE(host->sendType("deny"));
  EXPECT_EQ(text(*v->read()), errText("Ditolak oleh client"));
  EXPECT_TRUE(v->closedWithin(5s));
  // The host gets "clear" even though it gave the refusal itself. It has to be read here, or
  // askFor below would find it where it expects the "ask".
  EXPECT_EQ(text(*host->read()), R"({"t":"clear"})");
  // The host is free for the next request.
  auto next = peer();
  EXPECT_TRUE(askFor(*next, *host, id, "rahasia"));
}

// "allow" and "deny" stay silent when nobody waits, while "kick" is answered with "clear" even
// with no viewer to end.
TEST_F(RelayProtocol, AnswersWithoutARequestChangeNothing) {
  const std::string id = freshID();
  auto host = peer();
  ASSERT_TRUE(test::registerHost(*host, id, "rahasia"));
  ASSERT_FALSE(host->sendType("allow"));
  ASSERT_FALSE(host->sendType("deny"));
  EXPECT_TRUE(host->silentFor(300ms));
  ASSERT_FALSE(host->sendType("kick"));
  EXPECT_EQ(text(*host->read()), R"({"t":"clear"})");
  EXPECT_TRUE(host->silentFor(200ms));
}

TEST_F(RelayProtocol, WaitingViewerPingsAndInputGoesNowhere) {
  const std::string id = freshID();
  auto host = peer();
  ASSERT_TRUE(test::registerHost(*host, id, "rahasia"));
  auto v = peer();
  ASSERT_TRUE(askFor(*v, *host, id, "rahasia"));
  ASSERT_FALSE(v->sendJSON(R"({"t":"input","a":"move","x":0.5,"y":0.5})"));
  ASSERT_FALSE(v->sendType("ping"));
  // The pong comes first, so the input before it drew no answer and did not end the wait.
  EXPECT_EQ(text(*v->read()), R"({"t":"pong"})");
  EXPECT_TRUE(host->silentFor(300ms));
}

TEST_F(RelayProtocol, ViewerLeavingWhileWaiting) {
  // A viewer can go with a "bye" or by just dropping the connection, and the host must see the
  // same result. Only after "bye" is it the relay that closes, so only then is the closing
  // checked.
  for (bool sayBye : {true, false}) {
    const std::string id = freshID();
    auto host = peer();
    ASSERT_TRUE(test::registerHost(*host, id, "rahasia"));
    auto v = peer();
    ASSERT_TRUE(askFor(*v, *host, id, "rahasia"));
    if (sayBye) {
      ASSERT_FALSE(v->sendType("bye"));
    }
    else v->close();
    // A viewer lost before approval is reported as "clear"; one lost while viewing is reported as
    // "bye", as the next test expects.
    EXPECT_EQ(text(*host->read()), R"({"t":"clear"})") << sayBye;
    if (sayBye) {
      EXPECT_TRUE(v->closedWithin(5s));
    }
    // A late "allow" finds nobody.
    ASSERT_FALSE(host->sendType("allow"));
    EXPECT_TRUE(host->silentFor(200ms));
  }
}

TEST_F(RelayProtocol, ViewerLeavingWhileViewing) {
  for (bool sayBye : {true, false}) {
    auto pair = connectedPair();
    if (sayBye) {
      ASSERT_FALSE(pair.viewer->sendType("bye"));
    }
    else pair.viewer->close();
    EXPECT_EQ(text(*pair.host->read()), R"({"t":"bye"})") << sayBye;
    if (sayBye) {
      EXPECT_TRUE(pair.viewer->closedWithin(5s));
    }
    // Back to no viewer: the next request is admitted.
    auto next = peer();
    // Admission on the same host connection shows that the slot was released without the host
    // registering again.
    EXPECT_TRUE(askFor(*next, *pair.host, pair.id, pair.pw));
  }
}

// The messages are the reverse of a viewer leaving by itself: here the viewer reads "bye" and the
// host reads "clear".
TEST_F(RelayProtocol, KickEndsTheViewer) {
  auto pair = connectedPair();
  ASSERT_FALSE(pair.host->sendType("kick"));
  EXPECT_EQ(text(*pair.viewer->read()), R"({"t":"bye"})");
  EXPECT_TRUE(pair.viewer->closedWithin(5s));
  EXPECT_EQ(text(*pair.host->read()), R"({"t":"clear"})");
  // Frames after the kick reach no one; the host is free again.
  ASSERT_FALSE(pair.host->send(proto::kKindFrame, numberedFrame(1, 1000)));
  auto next = peer();
  EXPECT_TRUE(askFor(*next, *pair.host, pair.id, pair.pw));
}

TEST_F(RelayProtocol, HostLossEndsWaitingAndViewingViewers) {
  {
    const std::string id = freshID();
    auto host = peer();
    ASSERT_TRUE(test::registerHost(*host, id, "rahasia"));
    auto v = peer();
    ASSERT_TRUE(askFor(*v, *host, id, "rahasia"));
    host->close();
    // A waiting viewer is told in an error that the host went offline, while an approved one gets
    // a plain "bye", as the second block shows.
    EXPECT_EQ(text(*v->read()), errText("Komputer client offline"));
    EXPECT_TRUE(v->closedWithin(5s));
    // The host is gone; its ID stays reserved for its own password.
    auto again = peer();
    // "lain-lagi" is a well-formed password but not the one the ID was registered with, so the
    // answer is "id-taken" although no host is connected under that ID.
    EXPECT_EQ(std::string(test::registerHost(*again, id, "lain-lagi").message()), R"({"t":"err","msg":"id-taken"})");
    auto owner = peer();
    EXPECT_TRUE(test::registerHost(*owner, id, "rahasia"));
  }
  {
    auto pair = connectedPair();
    ASSERT_FALSE(pair.host->sendType("bye"));  // a host's "bye" ends it the same way
    EXPECT_EQ(text(*pair.viewer->read()), R"({"t":"bye"})");
    EXPECT_TRUE(pair.viewer->closedWithin(5s));
    EXPECT_TRUE(pair.host->closedWithin(5s));
    auto again = peer();
    EXPECT_TRUE(test::registerHost(*again, pair.id, pair.pw));
  }
}

TEST_F(RelayProtocol, InputPassesToTheHostByteForByte) {
  auto pair = connectedPair();
  // Unusual spacing, key case and extra keys must arrive untouched.
  const std::string input = R"({ "t":"input", "A":"key","vk":13,"down":true,"ext":true,"zz":[1]})";
  // Decoding and encoding again would turn "A" into "a" and lose both the spacing and "zz", so an
  // equal text shows that the relay forwards the received bytes.
  ASSERT_FALSE(pair.viewer->sendJSON(input));
  auto m = pair.host->read();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->kind, proto::kKindJSON);
  EXPECT_EQ(text(*m), input);
  // Input that does not decode, frames and unknown types from the viewer are
  // dropped; pings are answered.
  ASSERT_FALSE(pair.viewer->sendJSON(R"({"t":"input","x":"left"})"));
  ASSERT_FALSE(pair.viewer->send(proto::kKindFrame, numberedFrame(1, 100)));
  ASSERT_FALSE(pair.viewer->sendType("allow"));
  ASSERT_FALSE(pair.viewer->sendType("ping"));
  // With the pong as the very next message, the three dropped ones were neither answered nor a
  // reason to close the connection.
  EXPECT_EQ(text(*pair.viewer->read()), R"({"t":"pong"})");
  EXPECT_TRUE(pair.host->silentFor(300ms));
}

TEST_F(RelayProtocol, PasswordChangeAppliesToTheNextRequest) {
  const std::string id = freshID();
  auto host = peer();
  ASSERT_TRUE(test::registerHost(*host, id, "rahasia"));
  // A malformed new password is ignored without an answer.
  proto::wire pw = proto::msgOf("pw");
  // Three bytes, one below the minimum of four that validPw accepts. The request with "rahasia"
  // below succeeds, so the old password is still in force.
  pw.Pw = "abc";
  ASSERT_FALSE(host->sendWire(pw));
  EXPECT_TRUE(host->silentFor(200ms));
  auto v1 = peer();
  ASSERT_TRUE(askFor(*v1, *host, id, "rahasia"));
  // Frees the waiting place; otherwise the request with the new password at the end would be
  // refused because another one is pending.
  ASSERT_FALSE(host->sendType("deny"));
  // Taken off the queue now so that the read after the ping finds the pong.
  EXPECT_EQ(text(*host->read()), R"({"t":"clear"})");

  pw.Pw = "baru-1234";
  ASSERT_FALSE(host->sendWire(pw));
  // The host's messages are handled in order: once the pong is back, the
  // new password is in place.
  ASSERT_FALSE(host->sendType("ping"));
  ASSERT_EQ(text(*host->read()), R"({"t":"pong"})");
  auto v2 = peer();
  ASSERT_FALSE(v2->sendWire(conn(id, "rahasia")));
  EXPECT_EQ(text(*v2->read()), errText("Password salah"));
  auto v3 = peer();
  EXPECT_TRUE(askFor(*v3, *host, id, "baru-1234"));
}

// Sends text that is not JSON, types a host has no use for, an unknown message kind and a frame
// without a viewer. The ping comes last: its pong, read first, shows that the connection outlived
// them and that none was answered.
TEST_F(RelayProtocol, HostPingsAndIgnoresWhatItDoesNotHandle) {
  const std::string id = freshID();
  auto host = peer();
  ASSERT_TRUE(test::registerHost(*host, id, "rahasia"));
  ASSERT_FALSE(host->sendJSON("not json"));
  ASSERT_FALSE(host->sendJSON(R"({"t":"input","a":"move"})"));
  ASSERT_FALSE(host->sendJSON(R"({"t":"ok"})"));
  ASSERT_FALSE(host->send(9, proto::bytes("?")));
  ASSERT_FALSE(host->send(proto::kKindFrame, numberedFrame(1, 1000)));  // no viewer: dropped
  ASSERT_FALSE(host->sendType("ping"));
  EXPECT_EQ(text(*host->read()), R"({"t":"pong"})");
  EXPECT_TRUE(host->silentFor(200ms));
}

}  // namespace
}  // namespace morvek::relay
