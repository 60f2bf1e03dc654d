// The node's tables on their own: bans, the peer book, the seen sets and the book's file.
#include <gtest/gtest.h>

#include <regex>

#include "core/clock.hpp"
#include "p2p/tables.hpp"

namespace kiv {
namespace {

using namespace std::chrono;

BanRecord ban(const std::string& key, const std::string& id, const std::string& ip, WallTime at,
              const std::string& reason = "r") {
  return BanRecord{key, id, ip, reason, rfc3339Seconds(at), rfc3339Seconds(at + hours(24))};
}

TEST(BanTable, PeerAndAddressBans) {
  BanTable t;
  auto now = system_clock::now();
  t.put(ban("peer:kiv-a", "kiv-a", "203.0.113.7", now, "rate limit exceeded"), now);
  t.put(ban("ip:203.0.113.7", "kiv-a", "203.0.113.7", now, "rate limit exceeded"), now);
  t.put(ban("ip:127.0.0.1", "kiv-b", "127.0.0.1", now), now);  // never consulted: loopback
  t.put(ban("ip:::1", "kiv-b", "::1", now), now);

  struct Case {
    const char* ip;
    const char* id;
    bool banned;
  };
  const Case cases[] = {
      {"", "kiv-a", true},              // the id, from anywhere
      {"198.51.100.1", "kiv-a", true},  //
      {"203.0.113.7", "", true},        // the address, whatever the id
      {"203.0.113.7", "kiv-new", true},
      {"203.0.113.8", "kiv-new", false},
      {"127.0.0.1", "kiv-new", false},  // loopback is never banned by address
      {"::1", "", false},
      {"", "", false},
      {"example.com", "", false},  // a host name is not the address it resolves to
  };
  for (const auto& c : cases) {
    auto r = t.isBanned(c.ip, c.id, now + minutes(1));
    EXPECT_EQ(r.has_value(), c.banned) << c.ip << " / " << c.id;
  }
  EXPECT_EQ(*t.isBanned("203.0.113.7", "", now), "rate limit exceeded");

  // 24 hours later nothing is banned, and the records stay.
  EXPECT_FALSE(t.isBanned("203.0.113.7", "kiv-a", now + hours(24) + seconds(1)));
  EXPECT_EQ(t.size(), 4u);
}

TEST(BanTable, ExpiredOrUnreadableRecordsBanNothing) {
  BanTable t;
  auto now = system_clock::now();
  BanRecord old = ban("peer:kiv-old", "kiv-old", "", now - hours(30));
  BanRecord bad = ban("peer:kiv-bad", "kiv-bad", "", now);
  bad.ExpiresAt = "tomorrow";
  t.put(old, now);
  t.put(bad, now);
  EXPECT_FALSE(t.isBanned("", "kiv-old", now));
  EXPECT_FALSE(t.isBanned("", "kiv-bad", now));
  EXPECT_EQ(t.size(), 2u);
  // A second ban under the same key starts its 24 hours again.
  t.put(ban("peer:kiv-old", "kiv-old", "", now, "again"), now);
  EXPECT_EQ(*t.isBanned("", "kiv-old", now), "again");
  EXPECT_EQ(t.size(), 2u);
}

TEST(BanTable, FullTableEvictsExpiredFirstThenOldest) {
  // Bans by address: expired records make room first, then the oldest ban leaves.
  BanTable t(4, 4);
  auto now = system_clock::now();
  t.put(ban("ip:203.0.113.1", "expired", "203.0.113.1", now - hours(48)), now);
  t.put(ban("ip:203.0.113.2", "oldest", "203.0.113.2", now - hours(3)), now);
  t.put(ban("ip:203.0.113.3", "b", "203.0.113.3", now - hours(2)), now);
  t.put(ban("ip:203.0.113.4", "c", "203.0.113.4", now - hours(1)), now);
  t.put(ban("ip:203.0.113.5", "d", "203.0.113.5", now), now);  // the expired record makes room
  EXPECT_EQ(t.size(), 4u);
  EXPECT_FALSE(t.contains("ip:203.0.113.1"));
  EXPECT_TRUE(t.isBanned("203.0.113.2", "", now));
  t.put(ban("ip:203.0.113.6", "e", "203.0.113.6", now), now);  // none expired: the oldest ban leaves
  EXPECT_EQ(t.size(), 4u);
  EXPECT_FALSE(t.isBanned("203.0.113.2", "", now));
  for (const char* ip : {"203.0.113.3", "203.0.113.4", "203.0.113.5", "203.0.113.6"})
    EXPECT_TRUE(t.isBanned(ip, "", now)) << ip;
}

TEST(BanTable, PeerIdBansNeverPushOutABanInForce) {
  BanTable t(8, 3);
  auto now = system_clock::now();
  t.put(ban("ip:203.0.113.9", "kiv-x", "203.0.113.9", now - hours(5)), now);
  t.put(ban("peer:expired", "expired", "", now - hours(30)), now);
  for (const char* id : {"a", "b"}) EXPECT_TRUE(t.put(ban(std::string("peer:") + id, id, "", now - hours(2)), now));
  EXPECT_TRUE(t.put(ban("peer:c", "c", "", now), now));  // the expired one makes room
  EXPECT_FALSE(t.contains("peer:expired"));
  // A flood of fresh ids: the table of id bans stays at its bound, and no ban in force
  // (by id or by address) leaves for one.
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(t.put(ban("peer:flood-" + std::to_string(i), "f", "", now), now));
  EXPECT_EQ(t.idBans(), 3u);
  EXPECT_EQ(t.size(), 4u);
  for (const char* id : {"a", "b", "c"}) EXPECT_TRUE(t.isBanned("", id, now)) << id;
  EXPECT_TRUE(t.isBanned("203.0.113.9", "", now));
  // An id already banned is banned again (its 24 hours start over) even when the table is full.
  EXPECT_TRUE(t.put(ban("peer:a", "a", "", now, "again"), now));
  EXPECT_EQ(*t.isBanned("", "a", now), "again");
  size_t listed = 0;
  t.forEach([&](const BanRecord&) { ++listed; });
  EXPECT_EQ(listed, t.size());
}

TEST(Tables, LoopbackTest) {
  struct Case {
    const char* ip;
    bool loopback;
  };
  const Case cases[] = {{"127.0.0.1", true},        {"127.255.0.9", true},  {"::1", true},
                        {"::ffff:127.0.0.1", true}, {"128.0.0.1", false},   {"10.0.0.1", false},
                        {"::2", false},             {"localhost", false},   {"", false},
                        {"127.0.0.1:80", false},    {"[::1]", false},       {"::ffff:10.0.0.1", false}};
  for (const auto& c : cases) EXPECT_EQ(isLoopbackIP(c.ip), c.loopback) << c.ip;
  EXPECT_EQ(hostPart("127.0.0.1:9"), "127.0.0.1");
  EXPECT_EQ(hostPart("[::1]:9"), "::1");
  EXPECT_EQ(hostPart("no-port"), "no-port");
}

TEST(Tables, PeerIdForm) {
  std::regex form("kiv-[0-9a-f]{24}");
  auto a = randomPeerID(), b = randomPeerID();
  EXPECT_TRUE(std::regex_match(a, form)) << a;
  EXPECT_EQ(a.size(), 28u);
  EXPECT_NE(a, b);
}

TEST(AddrBook, FullBookTakesNoNewAddresses) {
  AddrBook book(3);
  auto now = system_clock::now();
  EXPECT_TRUE(book.record("a:1", now));
  EXPECT_TRUE(book.record("b:1", now));
  EXPECT_TRUE(book.record("c:1", now));
  EXPECT_FALSE(book.record("d:1", now));
  EXPECT_TRUE(book.record("a:1", now + seconds(5)));  // a known one still gets its new time
  EXPECT_EQ(book.entries().at("a:1").recorded, now + seconds(5));
  EXPECT_EQ(book.size(), 3u);
  EXPECT_FALSE(book.contains("d:1"));
}

TEST(SeenSet, KeepsTheMostRecentEntries) {
  SeenSet s(3);
  EXPECT_TRUE(s.insert("1"));
  EXPECT_FALSE(s.insert("1"));
  s.insert("2");
  s.insert("3");
  s.insert("4");
  EXPECT_EQ(s.size(), 3u);
  EXPECT_FALSE(s.contains("1"));
  EXPECT_TRUE(s.contains("2") && s.contains("4"));
}

TEST(PeersFile, FormAndLimits) {
  EXPECT_EQ(encodePeersFile({}), "[]");
  EXPECT_EQ(encodePeersFile({"a:1", "b:2"}), "[\n  \"a:1\",\n  \"b:2\"\n]");
  std::vector<std::string> many;
  for (int i = 0; i < 250; ++i) many.push_back("10.0.0." + std::to_string(i) + ":3090");
  auto parsed = parsePeersFile(encodePeersFile(many));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->size(), 200u);
}

TEST(PeersFile, MalformedFilesAreIgnoredWhole) {
  struct Case {
    const char* text;
    std::optional<std::vector<std::string>> want;
  };
  using V = std::vector<std::string>;
  const Case cases[] = {
      {R"([" a:1 ", "", "  ", "b:2"])", V{"a:1", "b:2"}},
      {R"(["a:1", 5, "b:2"])", std::nullopt},
      {R"(["a:1", ["b:2"]])", std::nullopt},
      {R"({"a":"b"})", std::nullopt},
      {R"("a:1")", std::nullopt},
      {R"(["a:1")", std::nullopt},
      {"", std::nullopt},
      {R"([])", V{}},
      {R"(null)", V{}},
  };
  for (const auto& c : cases) EXPECT_EQ(parsePeersFile(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace kiv
