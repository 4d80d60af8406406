// First messages and host registration.
#include <array>

#include "relay_fixture.hpp"

namespace morvek::relay {
namespace {

using namespace std::chrono_literals;
using test::text;

using RelayProtocol = RelayTest;

// Sends and most other calls on a peer return an error that is false on success, so ASSERT_FALSE
// means the bytes went out. The last row carries a well-formed "reg" body, which leaves its kind,
// 7, as the only reason to close.
TEST_F(RelayProtocol, FirstMessageThatIsNotARequestIsClosedWithoutAnswer) {
  const struct {
    std::uint8_t kind;
    std::string payload;
  } cases[] = {
      {proto::kKindFrame, "\xff\xd8\xff"},       // a frame first
      {proto::kKindJSON, "{\"t\":\"reg\""},     // JSON that does not decode
      {proto::kKindJSON, ""},                   // empty record
      {proto::kKindJSON, "[\"reg\"]"},          // not an object
      {proto::kKindJSON, "{\"t\":\"reg\",\"d\":0.5}"},  // wrong type inside
      {7, "{\"t\":\"reg\"}"},                   // unknown kind
  };
  for (const auto& c : cases) {
    // A fresh connection for each row, since the relay ends the previous one.
    auto p = peer();
    ASSERT_FALSE(p->send(c.kind, proto::bytes(c.payload)));
    EXPECT_TRUE(p->closedWithin(5s)) << c.payload;
  }
}

TEST_F(RelayProtocol, OversizedFirstMessageIsClosedWithoutAnswer) {
  auto p = peer();
  // Only the header is sent and no payload follows, so the close has to come from the announced
  // length, one byte above the maximum.
  const auto header = proto::encodeHeader(proto::kKindJSON, proto::kMaxPayload + 1);
  ASSERT_FALSE(p->sendRaw(header));
  EXPECT_TRUE(p->closedWithin(5s));
}

TEST_F(RelayProtocol, UnknownFirstTypeGetsRefusalThenClose) {
  // These all decode as JSON objects, unlike the rows of the first test, and so earn an answer
  // before the close. "REG" shows that the type is matched with case, the third has no type at
  // all, and "allow" means something only once a host is registered.
  for (const char* json : {R"({"t":"ping"})", R"({"t":"REG","id":"123456789","pw":"abcd"})",
                           R"({"id":"123456789"})", R"({"t":"allow"})"}) {
    auto p = peer();
    ASSERT_FALSE(p->sendJSON(json));
    auto m = p->read();
    ASSERT_TRUE(m) << json;
    EXPECT_EQ(text(*m), R"({"t":"err","msg":"Permintaan tidak dikenal"})");
    EXPECT_TRUE(p->closedWithin(5s));
  }
}

TEST_F(RelayProtocol, InvalidRegistrationIsRefused) {
  // Each row spoils one field: the first three pair a bad ID with the password "rahasia", which
  // other tests register with, and the last three pair a fresh ID with a bad password (3
  // characters, 65 characters, a control character). The answer is the same for both, so it does
  // not tell which field was wrong.
  const struct {
    std::string id, pw;
  } cases[] = {
      {"12345678", "rahasia"},      // 8 digits
      {"1234567890", "rahasia"},    // 10 digits
      {"abc", "rahasia"},
      {freshID(), "abc"},           // password too short
      {freshID(), std::string(65, 'p')},
      {freshID(), "tab\there"},
  };
  for (const auto& c : cases) {
    auto p = peer();
    ASSERT_FALSE(p->sendWire(reg(c.id, c.pw)));
    auto m = p->read();
    ASSERT_TRUE(m) << c.id << " / " << c.pw;
    EXPECT_EQ(text(*m), R"({"t":"err","msg":"ID atau password tidak valid"})");
    EXPECT_TRUE(p->closedWithin(5s));
  }
}

TEST_F(RelayProtocol, GroupedIDRegistersUnderItsDigits) {
  const std::string id = freshID();
  // "123456789" becomes "123 456 789".
  const std::string grouped = id.substr(0, 3) + " " + id.substr(3, 3) + " " + id.substr(6);
  auto host = peer();
  ASSERT_TRUE(test::registerHost(*host, grouped, "rahasia"));
  auto viewer = peer();
  // The viewer asks with the plain digits, so this passes only if the spaces were dropped when the
  // host registered.
  EXPECT_TRUE(askFor(*viewer, *host, id, "rahasia"));
}

TEST_F(RelayProtocol, SecondRegistrationWithAnotherPasswordIsIdTaken) {
  const std::string id = freshID();
  auto first = peer();
  ASSERT_TRUE(test::registerHost(*first, id, "rahasia"));
  auto second = peer();
  // The password decides here: with the right one this would be a take-over, as in
  // TakeOverMovesRegistrationAndEndsOldViewers.
  ASSERT_FALSE(second->sendWire(reg(id, "lainnya")));
  auto m = second->read();
  ASSERT_TRUE(m);
  EXPECT_EQ(text(*m), R"({"t":"err","msg":"id-taken"})");
  EXPECT_TRUE(second->closedWithin(5s));
  // The registered host is untouched and still reachable with its password.
  EXPECT_TRUE(first->silentFor(200ms));
  auto viewer = peer();
  EXPECT_TRUE(askFor(*viewer, *first, id, "rahasia"));
}

TEST_F(RelayProtocol, PasswordIsTakenExactlyAsSent) {
  const std::string id = freshID();
  auto host = peer();
  // The leading space is part of the password. Were it trimmed at registration, the viewer's
  // "rahasia" below would match. Spaces in an ID, by contrast, are dropped.
  ASSERT_TRUE(test::registerHost(*host, id, " rahasia"));
  auto viewer = peer();
  ASSERT_FALSE(viewer->sendWire(conn(id, "rahasia")));
  auto m = viewer->read();
  ASSERT_TRUE(m);
  EXPECT_EQ(text(*m), R"({"t":"err","msg":"Password salah"})");
}

TEST_F(RelayProtocol, TakeOverMovesRegistrationAndEndsOldViewers) {
  // Old connection with a viewing viewer.
  auto pair = connectedPair();
  auto takeover = peer();
  // The same ID and password on a new connection replace the old one. The name "Baru" differs from
  // the one expected at the end, so a stale name would show.
  ASSERT_TRUE(test::registerHost(*takeover, pair.id, pair.pw, "Baru"));
  // A viewer that was already let in is told "bye"; one still waiting for approval gets the
  // "offline" error further down.
  EXPECT_EQ(text(*pair.viewer->read()), R"({"t":"bye"})");
  EXPECT_TRUE(pair.viewer->closedWithin(5s));
  EXPECT_TRUE(pair.host->closedWithin(5s));

  // The new connection owns the ID: a waiting viewer there gets "offline" on
  // the next take-over.
  auto waiting = peer();
  ASSERT_TRUE(askFor(*waiting, *takeover, pair.id, pair.pw));
  auto third = peer();
  ASSERT_TRUE(test::registerHost(*third, pair.id, pair.pw));
  EXPECT_EQ(text(*waiting->read()), R"({"t":"err","msg":"Komputer client offline"})");
  EXPECT_TRUE(waiting->closedWithin(5s));
  EXPECT_TRUE(takeover->closedWithin(5s));

  // And the registration carries the new name.
  auto viewer = peer();
  ASSERT_TRUE(askFor(*viewer, *third, pair.id, pair.pw));
  ASSERT_FALSE(third->sendType("allow"));
  // The first record after "allow" carries the host's name. The third host registered without
  // giving one, so "Baru" here would mean the second host's name had survived.
  EXPECT_EQ(viewer->readWire().Name, "Host");
}

TEST_F(RelayProtocol, RegOnARegisteredConnectionIsIgnored) {
  const std::string id = freshID();
  auto host = peer();
  ASSERT_TRUE(test::registerHost(*host, id, "rahasia"));
  // Nothing is read between this and the ping: an answer to the second "reg" would arrive first
  // and be read in place of the pong.
  ASSERT_FALSE(host->sendWire(reg(freshID(), "lainnya")));
  ASSERT_FALSE(host->sendType("ping"));
  EXPECT_EQ(text(*host->read()), R"({"t":"pong"})");
}

}  // namespace
}  // namespace morvek::relay
