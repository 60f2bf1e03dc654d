// The hub client against scripted servers that give precise answers.
#include <gtest/gtest.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <thread>

#include "ledger/ledger.hpp"
#include "mining/hub_client.hpp"
#include "support/fake_node.hpp"
#include "support/http_script.hpp"
#include "support/signing.hpp"
#include "support/tempdir.hpp"

namespace kiv {
namespace {

using namespace std::chrono_literals;
using test::HttpScript;
using test::ScriptedReply;
using test::ScriptedRequest;

// Each call starts a new 20-second deadline, so a request that gets stuck fails its own test
// instead of blocking the whole run. Call it once per request; a stored context would share one
// deadline among several.
Context bounded() { return Context().withTimeout(20s); }

ScriptedReply answer(int status, std::string body) {
  ScriptedReply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// A record text of exactly n bytes whose closing brace is its last byte.
std::string padded(const std::string& head, size_t n) {
  // The head must end inside an open string value, because the filler and this tail complete that
  // string and the object. n must be at least the length of head plus 2: the subtraction below is
  // unsigned, so a smaller n would wrap to a huge count and make append throw.
  std::string tail = "\"}";
  std::string s = head;
  s.append(n - head.size() - tail.size(), 'a');
  return s + tail;
}

// Returns -1 when the key is absent or no number follows it, since from_chars leaves v untouched
// on failure. For "/api/chain/blocks?from=100&limit=100" and "from", parsing stops at the '&' and
// gives 100. The first "key=" found wins, even as the tail of a longer name.
int64_t queryInt(const std::string& target, const std::string& key) {
  size_t p = target.find(key + "=");
  if (p == std::string::npos) return -1;
  p += key.size() + 1;
  int64_t v = -1;
  std::from_chars(target.data() + p, target.data() + target.size(), v);
  return v;
}

// A chain page of `chain` as a hub serves it: up to 100 blocks from the asked height.
std::string pageOf(const std::vector<Block>& chain, const std::string& target, int64_t headHeight) {
  // The head height comes from the caller and not from the chain, so a test can announce a head
  // that the served blocks don't reach.
  ChainBlocksResp r;
  r.OK = true;
  r.HeadHeight = headHeight;
  int64_t from = queryInt(target, "from");
  // A missing "from" arrives as -1 and fails h >= 0 at once, which gives an empty page. With 250
  // blocks and from=200 the loop stops at the chain's end after 50 blocks; with from=250 it adds
  // none.
  for (int64_t h = from; h >= 0 && h < int64_t(chain.size()) && h < from + 100; ++h) r.Blocks.push_back(chain[h]);
  return json::encode(r).value();
}

// EXPECT is used because gtest's ASSERT macros return void and can't stand in a function that
// returns a value. The store's files lie in dir, so callers declare the directory first and it is
// destroyed after the store.
std::unique_ptr<ChainStore> openStore(const test::TempDir& dir) {
  auto s = openChainStore(dir.str(), "", 6, 0);
  EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().message());
  return std::move(s).value();
}

// Letters, digits and "-_.~" stay, a space becomes '+', and other bytes turn into '%' with two
// uppercase hex digits, one byte at a time: the two UTF-8 bytes of one letter give two escapes.
// The control-byte case passes its length explicitly because a NUL would otherwise end the
// literal.
TEST(HubQuery, EscapesLikeAQueryComponent) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"abcXYZ019-_.~", "abcXYZ019-_.~"},
      {"a b", "a+b"},
      {"a&b=c", "a%26b%3Dc"},
      {"/?#+%", "%2F%3F%23%2B%25"},
      {"\xc3\xbc", "%C3%BC"},
      {std::string("\x00\x7f", 2), "%00%7F"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(queryEscape(c.in), c.out) << c.in;
  // All trailing slashes go, but a path before them stays, so a hub may live below a prefix.
  EXPECT_EQ(trimBaseURL("http://h:1///"), "http://h:1");
  EXPECT_EQ(trimBaseURL("http://h:1/p/"), "http://h:1/p");
}

TEST(HubRequests, PathsHeadersAndQueryOfAllThreeRequests) {
  // One handler serves the three kinds of request by path. The work reply also does for the
  // submission, which needs just a 200 status and "ok":true to succeed.
  HttpScript srv([](const ScriptedRequest& rq) {
    if (rq.target.rfind("/api/chain/", 0) == 0) return answer(200, R"({"ok":true,"headHeight":0,"blocks":[]})");
    return answer(200, R"({"ok":true,"jobId":"j"})");
  });
  HttpClient client;
  // The extra slashes show that each request trims the base itself; untrimmed, the targets checked
  // below would start with several slashes.
  const std::string base = srv.url() + "///";
  ASSERT_TRUE(fetchWork(bounded(), client, base, "kiv a&b", "rig 1=x").ok());
  SubmitReq sr;
  sr.JobID = "j";
  EXPECT_TRUE(submitWork(bounded(), client, base, sr).err.ok());
  test::TempDir dir;
  auto store = openStore(dir);
  EXPECT_TRUE(test::syncStore(*store, bounded(), client, base).ok());

  // The order of calls above fixes the indexes: work, submit, chain. The chain sync adds exactly
  // one request because its page has no blocks.
  auto rqs = srv.requests();
  ASSERT_EQ(rqs.size(), 3u);
  EXPECT_EQ(rqs[0].method, "GET");
  EXPECT_EQ(rqs[0].target, "/api/mining/work?address=kiv+a%26b&worker=rig+1%3Dx&proto=3&v=1.3.0");
  EXPECT_EQ(rqs[1].method, "POST");
  EXPECT_EQ(rqs[1].target, "/api/mining/submit");
  EXPECT_EQ(rqs[1].header("content-type"), "application/json");
  EXPECT_EQ(rqs[2].method, "GET");
  EXPECT_EQ(rqs[2].target, "/api/chain/blocks?from=0&limit=100");  // an empty store starts at 0
  for (const auto& rq : rqs) {
    EXPECT_EQ(rq.header("user-agent"), "kiv-node/1.3.0") << rq.target;
    EXPECT_EQ(rq.header("host"), "127.0.0.1:" + std::to_string(srv.port()));
  }
}

TEST(HubRequests, SubmissionCarriesEveryFieldInOrder) {
#if defined(__x86_64__)
  // The literal is checked per architecture here, so the expected body further down can insert the
  // constant itself and hold on both.
  EXPECT_STREQ(kBuildArch, "amd64");
#elif defined(__aarch64__)
  EXPECT_STREQ(kBuildArch, "arm64");
#endif
  EXPECT_STREQ(kBuildOS, "linux");
  HttpScript srv([](const ScriptedRequest&) { return answer(200, R"({"ok":true})"); });
  HttpClient client;
  // The values are matched to the fields by position, so reordering the members of SubmitReq
  // changes what this test sends.
  SubmitReq r{"job-7", "kivAddr", "rig <1>", "123456", "00ab", "1.3.0", kBuildOS, kBuildArch, 1234.5, 3};
  EXPECT_TRUE(submitWork(bounded(), client, srv.url(), r).err.ok());
  ASSERT_EQ(srv.requestCount(), 1u);
  EXPECT_EQ(srv.requests()[0].body,
            std::string(R"({"jobId":"job-7","address":"kivAddr","worker":"rig \u003c1\u003e","nonce":"123456",)") +
                R"("hash":"00ab","clientVersion":"1.3.0","os":"linux","arch":")" + kBuildArch +
                R"(","hashrate":1234.5,"proto":3})");
}

// A job needs both status 200 and "ok":true. Otherwise the body's own error text wins, even at
// status 500 with "ok":true, and the status is named when there is none. A body that doesn't
// decode, through a wrong type or trailing text as well, gives the "bad work json" message
// whatever the status.
TEST(FetchWork, EachKindOfAnswer) {
  struct Case {
    int status;
    std::string body;
    std::string err;    // expected error text; empty: a job
    std::string jobId;  // expected job id
  } cases[] = {
      {200, R"({"ok":true,"jobId":"j1","targetHex":"ff"})", "", "j1"},
      {200, R"({"OK":true,"JobId":"j2"})", "", "j2"},  // keys match without regard to case
      {503, R"({"ok":false,"error":"hub is resting"})", "hub is resting", ""},
      {503, "", "bad work json (HTTP 503)", ""},
      {200, R"({"ok":false})", "work HTTP 200", ""},
      {404, R"({"ok":true,"jobId":"x"})", "work HTTP 404", ""},
      {500, R"({"ok":true,"error":"boom"})", "boom", ""},
      {200, "<html>hello</html>", "bad work json (HTTP 200)", ""},
      {200, R"({"ok":"yes"})", "bad work json (HTTP 200)", ""},
      {200, R"({"ok":true,"jobId":"j3"} trailing)", "bad work json (HTTP 200)", ""},
  };
  HttpScript srv(nullptr);
  HttpClient client;
  for (const auto& c : cases) {
    srv.setHandler([&](const ScriptedRequest&) { return answer(c.status, c.body); });
    auto job = fetchWork(bounded(), client, srv.url(), "kivA", "w");
    if (c.err.empty()) {
      ASSERT_TRUE(job.ok()) << c.body << ": " << job.error().message();
      EXPECT_EQ(job->JobID, c.jobId);
    } else {
      ASSERT_FALSE(job.ok()) << c.body;
      EXPECT_EQ(job.error().message(), c.err) << c.body;
    }
  }
}

// A body of exactly the limit still ends in its closing brace and decodes. One byte more and the
// cut removes just that brace, so the rest is no longer valid JSON. This pins each limit to the
// byte without looking at how the client reads.
TEST(AnswerLimits, LongerAnswersAreCutAndFailToDecode) {
  HttpScript srv(nullptr);
  HttpClient client;
  const std::string head = R"({"ok":true,"jobId":"j","challenge":")";
  for (size_t extra : {size_t(0), size_t(1)}) {
    std::string body = padded(head, kWorkAnswerLimit + extra);
    srv.setHandler([&](const ScriptedRequest&) { return answer(200, body); });
    auto job = fetchWork(bounded(), client, srv.url(), "kivA", "w");
    if (extra == 0) {
      ASSERT_TRUE(job.ok()) << job.error().message();
    } else {
      ASSERT_FALSE(job.ok());
      EXPECT_EQ(job.error().message(), "bad work json (HTTP 200)");
    }
  }
  for (size_t extra : {size_t(0), size_t(1)}) {
    // A cut submission answer is reported by its status alone, "submit HTTP 200", where fetchWork
    // speaks of bad JSON.
    std::string body = padded(R"({"ok":true,"code":")", kSubmitAnswerLimit + extra);
    srv.setHandler([&](const ScriptedRequest&) { return answer(200, body); });
    auto r = submitWork(bounded(), client, srv.url(), SubmitReq{});
    EXPECT_EQ(r.status, 200);
    if (extra == 0) EXPECT_TRUE(r.err.ok());
    else ASSERT_TRUE(!r.err.ok() && r.err.error().message() == "submit HTTP 200");
  }
  test::TempDir dir;
  auto store = openStore(dir);
  for (size_t extra : {size_t(0), size_t(1)}) {
    // The filler sits in headHash and the block list is empty, so the size of the answer alone
    // decides between success and failure.
    std::string body = padded(R"({"ok":true,"blocks":[],"headHash":")", kChainAnswerLimit + extra);
    srv.setHandler([&](const ScriptedRequest&) { return answer(200, body); });
    auto st = test::syncStore(*store, bounded(), client, srv.url());
    EXPECT_EQ(!st.ok(), extra == 1);
  }
}

TEST(SubmitWork, EachKindOfAnswer) {
  HttpScript srv(nullptr);
  HttpClient client;
  // The handler copies status and body because it stays installed after run returns and its
  // parameters are gone.
  auto run = [&](int status, std::string body) {
    srv.setHandler([=](const ScriptedRequest&) { return answer(status, body); });
    return submitWork(bounded(), client, srv.url(), SubmitReq{});
  };

  // A refusal still hands over the decoded answer next to the error, so a caller can read how long
  // to wait. Code that looks at err alone would lose RetryAfter.
  auto r = run(429, R"({"ok":false,"retryAfter":5})");
  ASSERT_TRUE(r.resp && !r.err.ok());
  EXPECT_EQ(r.resp->RetryAfter, 5);
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.err.error().message(), "submit HTTP 429");

  r = run(200, "this is not json");
  ASSERT_FALSE(r.err.ok());
  EXPECT_EQ(r.err.error().message(), "submit HTTP 200");
  EXPECT_EQ(r.status, 200);

  r = run(409, R"({"ok":false,"error":"stale job"})");
  ASSERT_FALSE(r.err.ok());
  EXPECT_EQ(r.err.error().message(), "stale job");
  EXPECT_EQ(r.status, 409);

  r = run(503, R"({"ok":true})");  // ok alone is not enough
  ASSERT_FALSE(r.err.ok());
  EXPECT_EQ(r.err.error().message(), "submit HTTP 503");

  Block b = builtinGenesisBlock();
  SubmitResp ok;
  ok.OK = true;
  ok.YourShareDravo = 1.5;
  ok.AcceptedBlocks = 7;
  ok.Block = b;
  // The optional must hold a job before the next line can reach into it with the arrow.
  ok.NextJob = WorkJob{};
  ok.NextJob->JobID = "next";
  r = run(200, json::encode(ok).value());
  ASSERT_TRUE(r.err.ok()) << r.err.error().message();
  ASSERT_TRUE(r.resp && r.resp->Block && r.resp->NextJob);
  EXPECT_EQ(r.resp->Block->Hash, b.Hash);
  EXPECT_EQ(r.resp->NextJob->JobID, "next");
  EXPECT_EQ(r.resp->YourShareDravo, 1.5);
  EXPECT_EQ(r.resp->AcceptedBlocks, 7);

  // An explicit null leaves the optionals empty instead of filling them with default values, so
  // callers can test for presence.
  r = run(200, R"({"ok":true,"block":null,"nextJob":null})");
  ASSERT_TRUE(r.err.ok());
  EXPECT_FALSE(r.resp->Block);
  EXPECT_FALSE(r.resp->NextJob);
}

TEST(SubmitWork, TransportFailureHasNoAnswer) {
  // The inner scope destroys the server but keeps its port number, which leaves a local port where
  // nobody listens and the connection fails.
  uint16_t port;
  {
    HttpScript gone(nullptr);
    port = gone.port();
  }
  HttpClient client;
  auto r = submitWork(bounded(), client, "http://127.0.0.1:" + std::to_string(port), SubmitReq{});
  ASSERT_FALSE(r.err.ok());
  // Status 0 together with an empty resp is how a caller tells a failed transport from a refusal
  // by the hub, which carries a real HTTP status.
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(r.resp);
  auto job = fetchWork(bounded(), client, "http://127.0.0.1:" + std::to_string(port), "a", "w");
  EXPECT_FALSE(job.ok());
}

// Gives each test an empty store, a chain state over it and a fake node that records the blocks
// the state passes on. SetUp must follow the order store, state, watch, since each step uses the
// one before. Members are destroyed in reverse, so the node goes before the state, the state
// before its store, and the store before its directory.
class ChainSync : public ::testing::Test {
 protected:
  void SetUp() override {
    store = openStore(dir);
    state = std::make_unique<ChainState>(*store);
    node.watch(*state);
  }
  test::TempDir dir;
  std::unique_ptr<ChainStore> store;
  std::unique_ptr<ChainState> state;
  HttpClient client;
  test::FakeNode node;  // what the node would relay
};

// Each page starts one above the height reached: 0, 100, then 200. The third brings 50 blocks and
// reaches the announced head 249, so no fourth request follows. The relayed blocks must match the
// chain in number and order.
TEST_F(ChainSync, TwoHundredFiftyBlocksInThreePages) {
  auto chain = test::makeChain(250);
  HttpScript srv([&](const ScriptedRequest& rq) { return answer(200, pageOf(chain, rq.target, 249)); });
  bool answered = false;
  auto st = syncFromServer(*state, bounded(), client, srv.url(), &answered);
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_TRUE(answered);
  EXPECT_EQ(store->height(), 249);
  EXPECT_EQ(store->headHash(), chain.back().Hash);
  auto rqs = srv.requests();
  ASSERT_EQ(rqs.size(), 3u);
  EXPECT_EQ(rqs[0].target, "/api/chain/blocks?from=0&limit=100");
  EXPECT_EQ(rqs[1].target, "/api/chain/blocks?from=100&limit=100");
  EXPECT_EQ(rqs[2].target, "/api/chain/blocks?from=200&limit=100");
  auto relayed = node.broadcastCopy();
  ASSERT_EQ(relayed.size(), 250u);
  for (size_t i = 0; i < relayed.size(); ++i) EXPECT_EQ(relayed[i].Hash, chain[i].Hash);

  // Up to date: one more request from the next height, nothing appended.
  ASSERT_TRUE(syncFromServer(*state, bounded(), client, srv.url()).ok());
  EXPECT_EQ(srv.requests().back().target, "/api/chain/blocks?from=250&limit=100");
  // The count is unchanged from the first sync, so a second pass relays nothing twice.
  EXPECT_EQ(node.broadcastCount(), 250u);
}

// The hub announces height 900 but sends no blocks. A loop that trusted the announced height alone
// would keep asking for height 0; the empty page has to end it. Height -1 stands for a store
// without blocks.
TEST_F(ChainSync, EmptyPageEndsAtOnceWithSuccess) {
  HttpScript srv([](const ScriptedRequest&) { return answer(200, R"({"ok":true,"headHeight":900,"blocks":[]})"); });
  bool answered = false;
  EXPECT_TRUE(syncFromServer(*state, bounded(), client, srv.url(), &answered).ok());
  EXPECT_TRUE(answered);
  EXPECT_EQ(srv.requestCount(), 1u);
  EXPECT_EQ(store->height(), -1);
}

TEST_F(ChainSync, BadSecondBlockKeepsTheFirstAndReturnsTheStoreError) {
  auto chain = test::makeChain(3);
  // The altered PrevHash no longer names the first block, so the store refuses this one. The third
  // block is served too, but the sync stops at the refusal and never appends it.
  Block bad = chain[1];
  bad.PrevHash = std::string(64, 'a');
  std::vector<Block> served = {chain[0], bad, chain[2]};
  HttpScript srv([&](const ScriptedRequest& rq) { return answer(200, pageOf(served, rq.target, 2)); });
  bool answered = false;
  auto st = syncFromServer(*state, bounded(), client, srv.url(), &answered);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(answered);  // the hub answered; the store refused
  EXPECT_EQ(store->height(), 0);
  ASSERT_EQ(node.broadcastCount(), 1u);
  EXPECT_EQ(node.broadcastCopy()[0].Hash, chain[0].Hash);
  // The store's own error, unchanged.
  test::TempDir other;
  // A second store brought to the same state and given the same bad block supplies the expected
  // message, so the test doesn't depend on the wording.
  auto ref = openStore(other);
  ASSERT_TRUE(ref->appendVerified(chain[0]).ok());
  auto want = ref->appendVerified(bad);
  ASSERT_FALSE(want.ok());
  EXPECT_EQ(st.error().message(), want.error().message());
}

// The status is judged before the body: a 502 fails although its body says "ok":true. A refusal
// without an error text still fails, with an empty message, so callers must test ok() and not the
// text.
TEST_F(ChainSync, RefusedPagesAndTheirMessages) {
  struct Case {
    int status;
    std::string body;
    std::string err;  // "*": any non-empty message
  } cases[] = {
      {502, R"({"ok":true,"blocks":[]})", "chain sync HTTP 502"},
      {404, "", "chain sync HTTP 404"},
      {200, R"({"ok":false,"error":"chain busy"})", "chain busy"},
      {200, R"({"ok":false})", ""},
      {200, "not json at all", "*"},
      {200, R"({"ok":true,"blocks":{}})", "*"},
  };
  HttpScript srv(nullptr);
  for (const auto& c : cases) {
    srv.setHandler([&](const ScriptedRequest&) { return answer(c.status, c.body); });
    bool answered = false;
    auto st = syncFromServer(*state, bounded(), client, srv.url(), &answered);
    ASSERT_FALSE(st.ok()) << c.body;
    if (c.err == "*") EXPECT_FALSE(st.error().message().empty()) << c.body;
    else EXPECT_EQ(st.error().message(), c.err) << c.body;
    // The flag stays false for a refused or unreadable page. Compare the bad-block test, where a
    // usable page came and the store's refusal left it true.
    EXPECT_FALSE(answered) << c.body;
  }
  EXPECT_EQ(store->height(), -1);
}

// The store stands at height 1 and the hub claims 1000, yet each page repeats blocks 0 and 1.
// Appending them succeeds without raising the height, so the sync must end on lack of progress;
// otherwise it would ask for height 2 forever.
TEST_F(ChainSync, HubRepeatingHeldBlocksDoesNotKeepTheNodeAsking) {
  auto chain = test::makeChain(2);
  ASSERT_TRUE(store->appendVerified(chain[0]).ok());
  ASSERT_TRUE(store->appendVerified(chain[1]).ok());
  ChainBlocksResp page;
  page.OK = true;
  page.HeadHeight = 1000;
  page.Blocks = chain;  // already held: appended as no-ops
  std::string body = json::encode(page).value();
  HttpScript srv([&](const ScriptedRequest&) { return answer(200, body); });
  EXPECT_TRUE(test::syncStore(*store, bounded(), client, srv.url()).ok());
  EXPECT_EQ(srv.requestCount(), 1u);
}

TEST(HttpClientReuse, KeepsOneConnectionAndRecoversFromAStaleOne) {
  // Atomic because the test thread sets it while the handler reads it on the server's side.
  std::atomic<bool> drop{false};
  HttpScript srv([&](const ScriptedRequest&) {
    auto r = answer(200, R"({"ok":true,"jobId":"j"})");
    r.drop = drop.load();
    return r;
  });
  HttpClient client;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(fetchWork(bounded(), client, srv.url(), "a", "w").ok());
  EXPECT_EQ(srv.connectionCount(), 1u);

  // The server closes the connection after answering while it claims keep-alive: the next
  // request finds the idle connection dead and goes again on a fresh one.
  drop = true;
  // This request still gets its answer over the first connection; the loss shows up at the next
  // one.
  ASSERT_TRUE(fetchWork(bounded(), client, srv.url(), "a", "w").ok());
  drop = false;
  auto again = fetchWork(bounded(), client, srv.url(), "a", "w");
  ASSERT_TRUE(again.ok()) << again.error().message();
  // Three requests, the dropped one and the repeated one make 5. The attempt on the dead
  // connection never reached the handler, so it isn't counted, and the retry opened connection
  // number 2.
  EXPECT_EQ(srv.requestCount(), 5u);
  EXPECT_EQ(srv.connectionCount(), 2u);
}

TEST(HttpClientLimits, CancellationAndTimeLimitsEndAHangingRequest) {
  HttpScript srv([](const ScriptedRequest&) {
    ScriptedReply r;
    r.hang = true;
    return r;
  });
  using Clock = std::chrono::steady_clock;
  HttpClient client;

  // Cancelled from another thread while waiting for the answer.
  Context run = Context().withCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    run.cancel();
  });
  auto t0 = Clock::now();
  auto job = fetchWork(run, client, srv.url(), "a", "w");
  auto took = Clock::now() - t0;
  // Joined before the first ASSERT: a failing ASSERT returns from the test, and destroying a
  // thread that is still joinable terminates the program.
  canceller.join();
  ASSERT_FALSE(job.ok());
  EXPECT_NE(job.error().message().find("context canceled"), std::string::npos) << job.error().message();
  EXPECT_LT(took, 5s);  // far from the 12-second limit

  // A context deadline ends it the same way.
  auto r = submitWork(Context().withTimeout(200ms), client, srv.url(), SubmitReq{});
  ASSERT_FALSE(r.err.ok());
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.error().message().find("context deadline exceeded"), std::string::npos) << r.err.error().message();

  // The client's own limit per request.
  HttpClient quick(HttpClientOptions{std::chrono::milliseconds(300), ""});
  test::TempDir dir;
  auto store = openStore(dir);
  auto st = test::syncStore(*store, bounded(), quick, srv.url());
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message().find("timed out"), std::string::npos) << st.error().message();
  // The 20-second context is far longer than this client's 300 ms, so the client's limit ends the
  // request. It has its own error code, TimedOut, apart from the context's deadline message above.
  auto slow = fetchWork(bounded(), quick, srv.url(), "a", "w");
  ASSERT_FALSE(slow.ok());
  EXPECT_EQ(slow.error().code(), ErrorCode::TimedOut) << slow.error().message();

  // Already cancelled: nothing is sent.
  size_t before = srv.requestCount();
  Context dead = Context().withCancel();
  dead.cancel();
  EXPECT_FALSE(fetchWork(dead, client, srv.url(), "a", "w").ok());
  // The unchanged count shows that the context is checked before anything goes out, not just while
  // waiting for the answer.
  EXPECT_EQ(srv.requestCount(), before);
  srv.stop();
}

// The four cases are a foreign scheme, no scheme, an empty host and an IPv6 bracket that is never
// closed. The BadUrl code sets them apart from a failed connection, and checkRequestURL must
// refuse the same URLs on its own, without a client.
TEST(HttpClientLimits, BadURLsFailWithoutARequest) {
  HttpClient client;
  for (std::string url : {"ftp://127.0.0.1:1", "127.0.0.1:1", "http://", "http://[::1"}) {
    auto job = fetchWork(bounded(), client, url, "a", "w");
    ASSERT_FALSE(job.ok()) << url;
    EXPECT_EQ(job.error().code(), ErrorCode::BadUrl) << url;
    EXPECT_FALSE(checkRequestURL(url).ok()) << url;
  }
}

}  // namespace
}  // namespace kiv
