/*
 * Checks that a socket address and gRPC's peer text lead to the same key, that the tracker keeps a
 * newer entry when an older one is removed late, and that context values are bound to their exact
 * type. The endpoint tests then call TagConn and HandleConn directly, with no host and no socket,
 * and look at the numbers given and the records left in a memory sink.
 */
#include "endpoint/connections.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include "rules/contracts.h"
#include "endpoint/game_endpoint.h"

namespace kavex::endpoint {
namespace {

TEST(PeerKey, GrpcPeerTextsAndSocketAddressesMeet) {
  struct Case {
    std::string peer;
    std::optional<std::string> key;
  };
  // Accepted forms may lack the "ipv4:" prefix, have percent-encoded brackets, a port with a
  // leading zero (05555 becomes 5555) or a zone, which is cut off (fe80::1%25eth0 becomes
  // fe80::1). Port 65536 is one above the largest port, so it gives no key.
  const Case cases[] = {
      {"ipv4:127.0.0.1:5555", "127.0.0.1:5555"},
      {"ipv6:[::1]:5555", "[::1]:5555"},
      {"ipv6:%5B::1%5D:5555", "[::1]:5555"},
      {"ipv6:[::ffff:127.0.0.1]:5555", "127.0.0.1:5555"},
      {"ipv6:%5B::ffff:127.0.0.1%5D:5555", "127.0.0.1:5555"},
      {"ipv6:[0:0:0:0:0:0:0:1]:05555", "[::1]:5555"},
      {"ipv6:[fe80::1%25eth0]:80", "[fe80::1]:80"},
      {"127.0.0.1:1", "127.0.0.1:1"},
      {"unix:/tmp/socket", std::nullopt},
      {"ipv4:127.0.0.1", std::nullopt},
      {"ipv4:127.0.0.1:65536", std::nullopt},
      {"ipv6:[::1]5555", std::nullopt},
      {"ipv4:host.example:80", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(PeerKey(c.peer), c.key) << c.peer;

  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_port = htons(5555);
  inet_pton(AF_INET, "127.0.0.1", &v4.sin_addr);
  EXPECT_EQ(PeerKeyOf(reinterpret_cast<sockaddr*>(&v4), sizeof v4), "127.0.0.1:5555");

  sockaddr_in6 mapped{};
  mapped.sin6_family = AF_INET6;
  mapped.sin6_port = htons(5555);
  inet_pton(AF_INET6, "::ffff:127.0.0.1", &mapped.sin6_addr);
  EXPECT_EQ(PeerKeyOf(reinterpret_cast<sockaddr*>(&mapped), sizeof mapped), "127.0.0.1:5555");

  // The copy keeps the family and the port, so only the address differs from the mapped case.
  sockaddr_in6 v6 = mapped;
  inet_pton(AF_INET6, "::1", &v6.sin6_addr);
  EXPECT_EQ(PeerKeyOf(reinterpret_cast<sockaddr*>(&v6), sizeof v6), "[::1]:5555");
  // The family says IPv6 but the length is that of the smaller IPv4 structure, so the length has
  // to be checked as well as the family.
  EXPECT_EQ(PeerKeyOf(reinterpret_cast<sockaddr*>(&v6), sizeof(sockaddr_in)), std::nullopt) << "short address";
}

TEST(ConnectionTracker, ANewConnectionTakesOverAnAddressAndTheOldRemovalSparesIt) {
  ConnectionTracker tracker;
  const uint64_t old_id = tracker.Add("127.0.0.1:5555", ConnContext{}.With("n", 1));
  EXPECT_EQ(tracker.Lookup("ipv4:127.0.0.1:5555").Value<int>("n"), 1);
  EXPECT_EQ(tracker.Lookup("ipv6:[::ffff:127.0.0.1]:5555").Value<int>("n"), 1);

  const uint64_t new_id = tracker.Add("127.0.0.1:5555", ConnContext{}.With("n", 2));
  tracker.Remove("127.0.0.1:5555", old_id);  // the old connection's delayed removal
  EXPECT_EQ(tracker.Lookup("ipv4:127.0.0.1:5555").Value<int>("n"), 2);
  tracker.Remove("127.0.0.1:5555", new_id);
  EXPECT_TRUE(tracker.Lookup("ipv4:127.0.0.1:5555").Empty());
  EXPECT_TRUE(tracker.Lookup("not a peer").Empty());
  EXPECT_EQ(tracker.Size(), 0u);
}

TEST(ConnContext, ValuesAreTypedAndImmutable) {
  const ConnContext base = ConnContext{}.With("connection_seq", uint16_t{7});
  // The int takes the place of the uint16_t under the same key in the copy, and a lookup by the
  // old type then finds nothing; base still holds its own value.
  const ConnContext other = base.With("connection_seq", 7);  // an int, not a uint16_t
  EXPECT_EQ(base.Value<uint16_t>("connection_seq"), uint16_t{7});
  EXPECT_EQ(other.Value<uint16_t>("connection_seq"), std::nullopt);
  EXPECT_EQ(base.Value<uint16_t>("missing"), std::nullopt);
}

// A match that registers nobody. GameEndpoint needs one to be constructed, but the observer
// methods tested here never call it.
class NoMatch : public rules::PlayerFacingMatch {
 public:
  base::Error DropPlayer(Team::Side, uint32_t) override { return {}; }
  std::pair<OrderResponse::StatusCode, base::Error> ProcessOrder(const JoinRequest&, OrderSet) override {
    return {OrderResponse::UNKNOWN_PLAYER, {}};
  }
  base::Result<rules::Registration> RegisterPlayer(const JoinRequest&,
                                                   std::shared_ptr<rules::SnapshotStream>) override {
    return base::Error::New("no match");
  }
  GameSnapshot::State State() override { return GameSnapshot::WAITING; }
};

TEST(GameEndpointObserver, ConnectionNumbersWrapAfter65535) {
  NoMatch match;
  GameEndpoint server(base::Logger(), match, std::make_shared<ConnectionTracker>());
  // Each call tags one more connection and so advances the counter; the expectations below depend
  // on their order.
  auto seq = [&] { return server.TagConn(ConnContext{}, ConnInfo{}).Value<uint16_t>(kConnectionSeqKey); };
  EXPECT_EQ(seq(), uint16_t{1}) << "the first connection gets 1";
  server.SetConnectionSeq(65534);
  EXPECT_EQ(seq(), uint16_t{65535});
  EXPECT_EQ(seq(), uint16_t{0}) << "the 65536th wraps to 0";
  EXPECT_EQ(seq(), uint16_t{1});
  EXPECT_EQ(server.ConnectionSeq(), 1);
}

TEST(GameEndpointObserver, LogsBeginEndAndMissingNumbers) {
  NoMatch match;
  auto sink = std::make_shared<base::MemorySink>();
  GameEndpoint server(base::Logger(sink), match, std::make_shared<ConnectionTracker>());
  const ConnContext tagged = server.TagConn(ConnContext{}.With("other", 1), ConnInfo{});
  EXPECT_EQ(tagged.Value<int>("other"), 1) << "TagConn extends the context it is given";
  server.HandleConn(tagged, ConnEvent{ConnEvent::Kind::kBegin, false});
  server.HandleConn(tagged, ConnEvent{ConnEvent::Kind::kEnd, false});
  // The literal 3 is an int, so the lookup for a uint16_t misses. This one event leaves two
  // records, the error and the disconnect, which makes four from three calls.
  server.HandleConn(ConnContext{}.With(kConnectionSeqKey, 3), ConnEvent{ConnEvent::Kind::kEnd, false});

  const auto records = sink->Records();
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0].message, "new gRPC connection, seq #1 (false)");
  EXPECT_EQ(records[1].message, "player disconnected, seq #1");
  EXPECT_EQ(records[2].level, base::Level::kError);
  // rfind with position 0 tests for a prefix; the error text after it is left open.
  EXPECT_EQ(records[2].message.rfind("connection missing seq number: ", 0), 0u) << records[2].message;
  EXPECT_EQ(records[3].message, "player disconnected, seq #0") << "an untagged connection counts as number 0";
}

}  // namespace
}  // namespace kavex::endpoint
