// Frames, their JSON form and size limits, the blocks answer cut to one frame, and the
// rate limiter.
#include <gtest/gtest.h>

#include "p2p/frame.hpp"
#include "p2p/token_bucket.hpp"

namespace kiv {
namespace {

std::string enc(const P2PFrame& f) { return json::encode(f).value(); }

// A frame whose JSON text is exactly n bytes: a ping padded through an unknown key.
std::string pingTextOfSize(size_t n) {
  std::string head = R"({"type":"ping","nonce":7,"pad":")";
  std::string tail = R"("})";
  return head + std::string(n - head.size() - tail.size(), 'x') + tail;
}

TEST(Frame, ZeroMembersAreLeftOutAndReadBackAsZero) {
  P2PFrame ping;
  ping.Type = "ping";
  ping.Nonce = 1;
  ping.Height = 0;
  auto t = json::encode(ping);
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, R"({"type":"ping","nonce":1})");
  auto back = decodeFrame(*t);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Height, 0);
  EXPECT_EQ(back->Nonce, 1u);

  P2PFrame hello;
  hello.Type = "hello";
  hello.Height = -1;
  EXPECT_EQ(enc(hello), R"({"type":"hello","height":-1})");
  hello.Height = 0;
  EXPECT_EQ(enc(hello), R"({"type":"hello"})");

  P2PFrame empty;  // even an empty type is written
  EXPECT_EQ(enc(empty), R"({"type":""})");
}

TEST(Frame, AllMembersInOrder) {
  P2PFrame f;
  f.Type = "x";
  f.Proto = "p";
  f.Version = "v";
  f.PeerID = "id";
  f.Genesis = "g";
  f.ListenAddr = "l:1";
  f.Height = 5;
  f.HeadHash = "h";
  f.CumWork = 1.5;
  f.FromHeight = 2;
  f.Limit = 3;
  f.Peers = {"a:1"};
  f.Block = Block{};
  f.Tx = P2PTx{};
  f.Nonce = 9;
  auto t = json::encode(f);
  ASSERT_TRUE(t);
  const char* keys[] = {"\"type\"",     "\"proto\"",  "\"version\"", "\"peerId\"", "\"genesisHash\"", "\"listenAddr\"",
                        "\"height\"",   "\"headHash\"", "\"cumWork\"", "\"fromHeight\"", "\"limit\"", "\"peers\"",
                        "\"block\"",    "\"tx\"",     "\"nonce\""};
  size_t at = 0;
  for (const char* k : keys) {
    size_t pos = t->find(k, at);
    ASSERT_NE(pos, std::string::npos) << k << " in " << *t;
    at = pos;
  }
  EXPECT_EQ(t->find("\"blocks\""), std::string::npos);  // empty list left out
}

TEST(Frame, DecodingRules) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {R"({"type":"ping","extra":[1,2,{"a":null}],"nonce":3})", true},
      {R"({"TYPE":"pong","Nonce":3})", true},  // keys match without regard to case
      {R"({"type":"ping","nonce":-1})", false},
      {R"({"type":"ping","nonce":1.5})", false},
      {R"({"type":"ping","height":2.5})", false},
      {R"({"type":"ping","height":"3"})", false},
      {R"({"type":"blocks","blocks":null,"block":null,"tx":null})", true},
      {R"({"type":"ping"} trailing)", false},
      {R"(not json)", false},
      {R"([1,2])", false},
  };
  for (const auto& c : cases) {
    auto r = decodeFrame(c.text);
    EXPECT_EQ(r.ok(), c.ok) << c.text;
    if (!r.ok()) {
      EXPECT_EQ(r.error().message().rfind("invalid JSON frame: ", 0), 0u) << r.error().message();
      ASSERT_NE(r.error().cause(), nullptr);
      EXPECT_EQ(r.error().message(), "invalid JSON frame: " + r.error().cause()->message());
    }
  }
  auto r = decodeFrame(R"({"TYPE":"pong","Nonce":3})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Type, "pong");
  EXPECT_EQ(r->Nonce, 3u);
}

TEST(Frame, SizeLimits) {
  EXPECT_TRUE(checkFrameSize(1).ok());
  EXPECT_TRUE(checkFrameSize(kMaxFrameSize).ok());
  ASSERT_FALSE(checkFrameSize(0).ok());
  EXPECT_EQ(checkFrameSize(0).error().message(), "invalid frame size 0 (max 2097152)");
  EXPECT_EQ(checkFrameSize(kMaxFrameSize + 1).error().message(), "invalid frame size 2097153 (max 2097152)");
  EXPECT_EQ(checkFrameSize(0xffffffffu).error().message(), "invalid frame size 4294967295 (max 2097152)");

  auto exact = decodeFrame(pingTextOfSize(kMaxFrameSize));
  ASSERT_TRUE(exact);
  // Encoding a frame of exactly the limit works, one byte more is refused.
  P2PFrame f;
  f.Type = "pex_resp";
  f.Peers = {""};
  size_t overhead = enc(f).size();
  f.Peers = {std::string(kMaxFrameSize - overhead, 'a')};
  auto w = encodeFrameWire(f);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->size(), 4 + kMaxFrameSize);
  EXPECT_EQ(getFrameHeader(reinterpret_cast<const uint8_t*>(w->data())), kMaxFrameSize);
  f.Peers[0].push_back('a');
  auto over = encodeFrameWire(f);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "frame exceeds max size");
}

TEST(Frame, HeaderIsBigEndian) {
  uint8_t h[4];
  putFrameHeader(h, 0x01020304);
  EXPECT_EQ(h[0], 1);
  EXPECT_EQ(h[3], 4);
  EXPECT_EQ(getFrameHeader(h), 0x01020304u);
  std::string w = frameWire("{}");
  EXPECT_EQ(w, std::string("\0\0\0\2{}", 6));
}

Block blockWithPayload(int64_t height, size_t payloadBytes) {
  Block b;
  b.Height = height;
  b.Hash = std::string(64, 'a');
  b.Miner = std::string(payloadBytes, 'm');
  return b;
}

TEST(Frame, BlocksAnswerCutToFitOneFrame) {
  // Blocks of about 300 KB: seven fit in one frame, not eight.
  std::vector<Block> blocks;
  for (int i = 0; i < 20; ++i) blocks.push_back(blockWithPayload(i, 300000));
  size_t taken = 0;
  auto text = encodeBlocksAnswer(blocks, &taken);
  ASSERT_TRUE(text);
  EXPECT_LE(text->size(), kMaxFrameSize);
  ASSERT_GT(taken, 0u);
  ASSERT_LT(taken, blocks.size());
  // Byte for byte the frame of the first `taken` blocks, and one more would not fit.
  P2PFrame f;
  f.Type = "blocks";
  f.Blocks.assign(blocks.begin(), blocks.begin() + static_cast<long>(taken));
  EXPECT_EQ(*text, enc(f));
  f.Blocks.push_back(blocks[taken]);
  EXPECT_GT(enc(f).size(), kMaxFrameSize);

  // Everything that fits goes in whole.
  std::vector<Block> small(blocks.begin(), blocks.begin() + 3);
  auto all = encodeBlocksAnswer(small, &taken);
  ASSERT_TRUE(all);
  EXPECT_EQ(taken, 3u);
  auto back = decodeFrame(*all);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->Blocks.size(), 3u);
  EXPECT_EQ(back->Blocks[2].Height, 2);

  // A first block that alone exceeds the frame gets no answer; an empty page has no key.
  EXPECT_FALSE(encodeBlocksAnswer({blockWithPayload(0, kMaxFrameSize)}));
  EXPECT_EQ(encodeBlocksAnswer({}).value(), R"({"type":"blocks"})");
}

TEST(TokenBucket, BurstThenRefill) {
  using namespace std::chrono;
  auto t0 = steady_clock::now();
  tokenBucket b(t0);
  for (int i = 0; i < 120; ++i) ASSERT_TRUE(b.allowAt(t0)) << i;
  EXPECT_FALSE(b.allowAt(t0));  // the 121st
  auto t1 = t0 + milliseconds(500);
  int passed = 0;
  while (b.allowAt(t1)) ++passed;
  EXPECT_EQ(passed, 30);
  // Idle for an hour: still no more than a full burst.
  auto t2 = t1 + hours(1);
  passed = 0;
  while (b.allowAt(t2)) ++passed;
  EXPECT_EQ(passed, 120);
  // Fractions accumulate: 1/60 s gives one token, a refused call costs nothing.
  auto t3 = t2 + microseconds(8334);
  EXPECT_FALSE(b.allowAt(t3));
  EXPECT_TRUE(b.allowAt(t3 + microseconds(8334)));
}

}  // namespace
}  // namespace kiv
