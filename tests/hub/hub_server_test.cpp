// The hub client against the kiv-hub stand-in started as a real process, over HTTP and
// HTTPS.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/version.hpp"
#include "ledger/ledger.hpp"
#include "mining/hub_client.hpp"
#include "mining/pow.hpp"
#include "support/fake_node.hpp"
#include "support/hub_process.hpp"
#include "support/raw_client.hpp"
#include "support/signing.hpp"
#include "support/tempdir.hpp"
#include "support/test_pki.hpp"

namespace kiv {
namespace {

using namespace std::chrono_literals;
using test::HubProcess;

// Made afresh for each request, so every call has its own 20 seconds and a hub that hangs fails
// the test instead of stalling it.
Context bounded() { return Context().withTimeout(20s); }

std::string minerAddress() { return test::testKey(1).prefixed(); }

// The store is tied to the built-in genesis hash, the block the hub's own chain starts from.
// Callers declare the directory before the store, so the store is destroyed while its directory
// still exists.
std::unique_ptr<ChainStore> openStore(const test::TempDir& dir) {
  auto s = openChainStore(dir.str(), builtinGenesisBlock().Hash, 6, 0);
  EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().message());
  return std::move(s).value();
}

// Searches the job and builds the submission the mining loop would send.
SubmitReq solve(const WorkJob& job) {
  // mineHeader counts its work in these two; nothing here reads them afterwards.
  std::atomic<uint64_t> total{0}, search{0};
  auto sol = mineHeader(Context().withTimeout(30s), job.HeaderPrefix, job.TargetHex, 2, total, search);
  EXPECT_TRUE(sol.ok());
  SubmitReq r;
  r.JobID = job.JobID;
  // Taken from the job because the header prefix being hashed was built with that address.
  r.Address = job.Address;
  r.Worker = "rig-1";
  // EXPECT does not leave the helper, so a failed search must not be dereferenced. The request
  // then keeps its default nonce and hash.
  if (sol.ok()) {
    r.Nonce = sol->Nonce;
    r.Hash = sol->Hash;
  }
  r.ClientVersion = kSoftwareVersion;
  r.OS = kBuildOS;
  r.Arch = kBuildArch;
  r.Hashrate = 1000;
  r.Proto = kHubProto;
  return r;
}

// One miner's whole path: fetch a job, solve it, submit it, go on with the job in the answer, then
// sync a local chain from the same hub. The low difficulty keeps each search short.
TEST(KivHub, WorkSubmitAndSyncRoundTrip) {
  HubProcess hub({"--difficulty-bits", "8"});
  // An empty URL is the sign that the hub did not start; error() then tells why.
  ASSERT_FALSE(hub.url().empty()) << hub.error();
  HttpClient client;
  test::TempDir dir;
  auto store = openStore(dir);
  ChainState chainState(*store);
  test::FakeNode node;
  // Watching begins before any block arrives, so the count checked at the end covers the whole
  // sync.
  node.watch(chainState);

  // The slash at the end of the base URL is deliberate: the other calls leave it out, and both
  // forms must reach the same endpoint.
  auto job = fetchWork(bounded(), client, hub.url() + "/", minerAddress(), "rig-1");
  ASSERT_TRUE(job.ok()) << job.error().message();
  const Block& g = builtinGenesisBlock();
  EXPECT_EQ(job->Height, 1);
  EXPECT_EQ(job->PrevHash, g.Hash);
  EXPECT_EQ(job->Address, minerAddress());
  // Rebuilt here from its parts: height 1, the genesis hash, the Merkle root of an empty transfer
  // list and the miner's address. A difference in any part would make the two sides hash different
  // headers.
  EXPECT_EQ(job->HeaderPrefix, headerPrefix(1, g.Hash, computeMerkleRoot({}), minerAddress()));
  EXPECT_EQ(job->TargetHex, difficultyBitsToTargetHex(8));
  EXPECT_EQ(job->DifficultyBits, 8);

  SubmitReq req = solve(*job);
  auto sr = submitWork(bounded(), client, hub.url(), req);
  ASSERT_TRUE(sr.err.ok()) << sr.err.error().message();
  // All three are dereferenced below, so a missing one has to stop the test here.
  ASSERT_TRUE(sr.resp && sr.resp->Block && sr.resp->NextJob);
  EXPECT_EQ(sr.status, 200);
  EXPECT_EQ(sr.resp->BlockHeight, 1);
  EXPECT_EQ(sr.resp->BlockHash, req.Hash);
  EXPECT_EQ(sr.resp->Block->Hash, req.Hash);
  EXPECT_EQ(sr.resp->Block->Worker, "rig-1");
  EXPECT_EQ(sr.resp->AcceptedBlocks, 1);
  EXPECT_GT(sr.resp->YourShareDravo, 0);
  // This is the address's first block, so its balance is exactly this one share.
  EXPECT_EQ(sr.resp->NewBalance, sr.resp->YourShareDravo);
  EXPECT_EQ(sr.resp->NextJob->Height, 2);
  EXPECT_EQ(sr.resp->NextJob->PrevHash, req.Hash);

  // The sealed block as the hub answered it is a valid next block for the node.
  ASSERT_TRUE(store->appendVerified(g).ok());
  // Genesis had to go in first, because block 1 refers to it by hash.
  ASSERT_TRUE(store->appendVerified(*sr.resp->Block).ok());

  // The next job straight from the answer, then a sync that brings block 2.
  auto sr2 = submitWork(bounded(), client, hub.url(), solve(*sr.resp->NextJob));
  ASSERT_TRUE(sr2.err.ok()) << sr2.err.error().message();
  EXPECT_EQ(sr2.resp->AcceptedBlocks, 2);
  // Blocks 1 and 2 pay the same share to the same address, so the balance doubles. The comparison
  // allows for floating-point rounding.
  EXPECT_DOUBLE_EQ(sr2.resp->NewBalance, 2 * sr.resp->YourShareDravo);
  auto st = syncFromServer(chainState, bounded(), client, hub.url());
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(store->height(), 2);
  EXPECT_EQ(store->headHash(), sr2.resp->BlockHash);
  // Genesis and block 1 were put into the store directly, past the chain state. Only block 2 came
  // through the sync, hence one broadcast.
  ASSERT_EQ(node.broadcastCount(), 1u);
  EXPECT_EQ(hub.stat("height"), 2);
}

// Each refusal has its own status: 409 for a job whose head has moved on, 404 for one already
// used, 400 for a hash that does not fit the nonce.
TEST(KivHub, RefusesStaleUnknownAndWrongSolutions) {
  HubProcess hub({"--difficulty-bits", "6"});
  ASSERT_FALSE(hub.url().empty()) << hub.error();
  HttpClient client;
  // Both jobs are taken on the same head, so accepting one makes the other stale.
  auto a = fetchWork(bounded(), client, hub.url(), minerAddress(), "w");
  auto b = fetchWork(bounded(), client, hub.url(), minerAddress(), "w");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a->JobID, b->JobID);
  // Both are solved before either is sent. The second is therefore a correct solution, refused
  // only because of its age.
  SubmitReq sa = solve(*a), sb = solve(*b);
  ASSERT_TRUE(submitWork(bounded(), client, hub.url(), sa).err.ok());

  auto stale = submitWork(bounded(), client, hub.url(), sb);  // the head moved on
  ASSERT_FALSE(stale.err.ok());
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(stale.err.error().message(), "stale job");

  auto again = submitWork(bounded(), client, hub.url(), sa);  // a job counts once
  ASSERT_FALSE(again.err.ok());
  EXPECT_EQ(again.status, 404);

  // A new job is needed on the new head; with an old one the hub would answer for its age and not
  // for the wrong nonce.
  auto c = fetchWork(bounded(), client, hub.url(), minerAddress(), "w");
  ASSERT_TRUE(c.ok());
  SubmitReq wrong = solve(*c);
  wrong.Nonce += "0";  // no longer the nonce of that hash
  auto bad = submitWork(bounded(), client, hub.url(), wrong);
  ASSERT_FALSE(bad.err.ok());
  EXPECT_EQ(bad.status, 400);
  EXPECT_NE(bad.err.error().message().find("block hash mismatch"), std::string::npos) << bad.err.error().message();

  auto noAddr = fetchWork(bounded(), client, hub.url(), "not an address", "w");
  ASSERT_FALSE(noAddr.ok());
  EXPECT_EQ(noAddr.error().message(), "invalid address");
  // Four submissions were made and only the first sealed a block.
  EXPECT_EQ(hub.stat("height"), 1);
}

// Each mode holds for the requests after it until the next setMode, so the order of the steps
// below matters.
TEST(KivHub, FailureSwitchesForTests) {
  HubProcess hub({"--difficulty-bits", "4"});
  ASSERT_FALSE(hub.url().empty()) << hub.error();
  HttpClient client;
  test::TempDir dir;
  auto store = openStore(dir);

  hub.setMode("503");
  auto job = fetchWork(bounded(), client, hub.url(), minerAddress(), "w");
  ASSERT_FALSE(job.ok());
  EXPECT_EQ(job.error().message(), "hub unavailable");
  auto st = test::syncStore(*store, bounded(), client, hub.url());
  ASSERT_FALSE(st.ok());
  // The same 503 reads differently by caller: fetchWork gives the message "hub unavailable", the
  // sync names the HTTP status.
  EXPECT_EQ(st.error().message(), "chain sync HTTP 503");

  hub.setMode("garbage");
  job = fetchWork(bounded(), client, hub.url(), minerAddress(), "w");
  ASSERT_FALSE(job.ok());
  // The status is 200, so only parsing the body can show that the answer is no job.
  EXPECT_EQ(job.error().message(), "bad work json (HTTP 200)");

  hub.setMode("normal");
  job = fetchWork(bounded(), client, hub.url(), minerAddress(), "w");
  ASSERT_TRUE(job.ok());
  // Solved once and sent four times below. The 429 and 409 answers must leave the job open, or the
  // slow submission at the end could not succeed.
  SubmitReq req = solve(*job);

  hub.setMode("429", 5);
  auto r = submitWork(bounded(), client, hub.url(), req);
  // A refusal can still carry a parsed body: err is set and resp is there too, which is how the
  // wait time reaches the caller.
  ASSERT_TRUE(!r.err.ok() && r.resp);
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.resp->RetryAfter, 5);
  EXPECT_EQ(r.err.error().message(), "submit HTTP 429");

  hub.setMode("409");
  r = submitWork(bounded(), client, hub.url(), req);
  ASSERT_FALSE(r.err.ok());
  EXPECT_EQ(r.status, 409);

  hub.setMode("slow", 0, 100);
  r = submitWork(bounded(), client, hub.url(), req);  // the job is still open
  EXPECT_TRUE(r.err.ok()) << r.err.error().message();

  // A hub that holds its answer back is abandoned as soon as the caller cancels.
  hub.setMode("slow", 0, 60000);
  // This context has no deadline, so it ends only through the cancel from the other thread.
  Context run = Context().withCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(300ms);
    run.cancel();
  });
  auto t0 = std::chrono::steady_clock::now();
  job = fetchWork(run, client, hub.url(), minerAddress(), "w");
  auto took = std::chrono::steady_clock::now() - t0;
  // Joined before the next ASSERT, which may return from the test: destroying a thread that is
  // still joinable ends the whole process. The lambda also refers to the local context.
  canceller.join();
  ASSERT_FALSE(job.ok());
  // The cancel comes after 0.3 s. The limit of 5 s leaves room for a busy machine yet stays far
  // below the delay set on the hub.
  EXPECT_LT(took, 5s);
}

TEST(KivHub, KeepsItsChainInTheDataFile) {
  test::TempDir dir;
  const std::string file = (dir / "hub-chain.jsonl").string();
  std::string hash;
  {
    // The inner scope ends this process before the second hub opens the same file.
    HubProcess hub({"--difficulty-bits", "4", "--data-file", file});
    ASSERT_FALSE(hub.url().empty()) << hub.error();
    HttpClient client;
    auto job = fetchWork(bounded(), client, hub.url(), minerAddress(), "w");
    ASSERT_TRUE(job.ok());
    auto r = submitWork(bounded(), client, hub.url(), solve(*job));
    ASSERT_TRUE(r.err.ok());
    hash = r.resp->BlockHash;
  }
  HubProcess hub({"--difficulty-bits", "4", "--data-file", file});
  ASSERT_FALSE(hub.url().empty()) << hub.error();
  // Nothing has been submitted to this second process, so the block can only come from the file.
  EXPECT_EQ(hub.stat("height"), 1);
  HttpClient client;
  test::TempDir nodeDir;
  auto store = openStore(nodeDir);
  ASSERT_TRUE(test::syncStore(*store, bounded(), client, hub.url()).ok());
  EXPECT_EQ(store->headHash(), hash);

  // A damaged file stops the hub at start.
  test::writeFile(dir / "bad.jsonl", "{\"height\":0}\n");
  // The record has a height and nothing else, so it cannot be accepted as the genesis block. The
  // hub must give up with a reason instead of starting an empty chain.
  HubProcess broken({"--data-file", (dir / "bad.jsonl").string()});
  EXPECT_TRUE(broken.url().empty());
  EXPECT_NE(broken.error().find("genesis"), std::string::npos) << broken.error();
}

TEST(KivHub, LargeBlocksComeInPagesTheNodeCanRead) {
  // Blocks of 400 signed transfers are about 3 MB each: a page of 100 would be far over
  // what the node reads, so the hub cuts its pages short.
  test::TempDir dir;
  auto chain = test::makeChain(5, 400);
  test::writeChainFile(dir / "big.jsonl", chain);
  HubProcess hub({"--data-file", (dir / "big.jsonl").string()});
  ASSERT_FALSE(hub.url().empty()) << hub.error();
  HttpClient client;
  auto store = openStore(dir);
  ChainState chainState(*store);
  test::FakeNode node;
  node.watch(chainState);
  // Longer than the usual 20 s, since several megabytes of signed transfers have to be sent and
  // read.
  auto st = syncFromServer(chainState, Context().withTimeout(60s), client, hub.url());
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(store->height(), 4);
  EXPECT_EQ(store->headHash(), chain.back().Hash);
  // The store started empty, so genesis counts as well: heights 0 to 4 make five broadcasts.
  EXPECT_EQ(node.broadcastCount(), 5u);
  // A page of 100 would have held all five blocks at once; three or more chain requests show that
  // the pages were cut.
  EXPECT_GE(hub.stat("chain"), 3);
}

// Every byte of what the hub sends until it closes the connection.
std::string everythingUntilTheClose(test::RawConn& c) {
  for (int i = 0; i < 1000; ++i) {
    auto end = c.waitEnd(10s);
    // Data means that more bytes came, so the wait starts again. Anything else ends the loop, and
    // a silent hub costs one wait of 10 s.
    if (end != test::RawConn::End::Data) break;
  }
  return c.pending();
}

// Compares raw bytes, so a change in the order, spelling or number of header lines shows up, which
// an HTTP client would hide.
TEST(KivHub, AnswerHeadsKeepTheirLayout) {
  HubProcess hub({"--difficulty-bits", "4"});
  ASSERT_FALSE(hub.url().empty()) << hub.error();
  const unsigned short port = static_cast<unsigned short>(std::stoi(hub.port()));
  const std::string notFound = "{\"ok\":false,\"error\":\"not found\"}";
  const std::string notAllowed = "{\"ok\":false,\"error\":\"method not allowed\"}";
  // The counters are still zero because this is read in the first case, before which only an
  // unknown path was asked for, and that is not counted.
  const std::string stats = "{\"ok\":true,\"work\":0,\"submit\":0,\"chain\":0,\"height\":0}";
  // The Connection line appears only when the hub is going to close; a kept connection has none.
  auto head = [](const std::string& status, const std::string& type, bool close, size_t length) {
    return "HTTP/1.1 " + status + "\r\nServer: kiv-hub\r\nContent-Type: " + type + "\r\n" +
           (close ? "Connection: close\r\n" : "") + "Content-Length: " + std::to_string(length) + "\r\n\r\n";
  };
  // The first case sends two requests in one go, and the first answer must leave the connection
  // open. HTTP/1.0 closes without being asked. HEAD still announces the 32 bytes of the body it
  // leaves out.
  struct Case {
    const char* name;
    std::string requests;  // the last one ends the connection
    std::string answers;
  } cases[] = {
      {"kept, then closed",
       "GET /nope HTTP/1.1\r\nHost: x\r\n\r\nGET /test/stats HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       head("404 Not Found", "application/json", false, notFound.size()) + notFound +
           head("200 OK", "application/json", true, stats.size()) + stats},
      {"HTTP/1.0", "GET /nope HTTP/1.0\r\n\r\n",
       head("404 Not Found", "application/json", true, notFound.size()) + notFound},
      {"wrong method with a body",
       "POST /api/mining/work HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 3\r\n\r\nabc",
       head("405 Method Not Allowed", "application/json", true, notAllowed.size()) + notAllowed},
      {"HEAD: the head alone", "HEAD /nope HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       head("404 Not Found", "application/json", true, notFound.size())},
  };
  for (const auto& k : cases) {
    // A new connection for each case, as the hub has closed the previous one.
    test::RawConn c(port);
    ASSERT_TRUE(c.send(k.requests)) << k.name;
    EXPECT_EQ(everythingUntilTheClose(c), k.answers) << k.name;
  }
}

// Each test gets a fresh directory for its keys and certificates, which the hub processes read by
// path.
class KivHubTLS : public ::testing::Test {
 protected:
  test::TempDir dir;
};

TEST_F(KivHubTLS, VerifiedRoundTripOverHTTPS) {
  // The certificate names both the host and the IP address, because both are used as base URLs
  // below.
  auto pki = test::makeTestPKI(dir.path(), "good", "DNS:localhost,IP:127.0.0.1");
  HubProcess hub({"--difficulty-bits", "4", "--tls-cert", pki.certFile, "--tls-key", pki.keyFile});
  ASSERT_FALSE(hub.url().empty()) << hub.error();
  ASSERT_EQ(hub.url().rfind("https://", 0), 0u);
  HttpClient client(HttpClientOptions{std::chrono::milliseconds(12000), pki.caFile});
  test::TempDir nodeDir;
  auto store = openStore(nodeDir);

  // Each round mines one block on the same hub and syncs it, so the two rounds end at height 2.
  for (std::string base : {"https://localhost:" + hub.port(), "https://127.0.0.1:" + hub.port()}) {
    auto job = fetchWork(bounded(), client, base, minerAddress(), "w");
    ASSERT_TRUE(job.ok()) << base << ": " << job.error().message();
    auto r = submitWork(bounded(), client, base, solve(*job));
    ASSERT_TRUE(r.err.ok()) << r.err.error().message();
    auto st = test::syncStore(*store, bounded(), client, base);
    ASSERT_TRUE(st.ok()) << st.error().message();
    EXPECT_EQ(store->headHash(), r.resp->BlockHash);
  }
  EXPECT_EQ(store->height(), 2);
}

// Four clients' views of a bad certificate setup. Both hubs run properly, so each failure comes
// from the client's checks.
TEST_F(KivHubTLS, RefusesAnUntrustedCertificateAndAnotherHostName) {
  auto good = test::makeTestPKI(dir.path(), "good", "DNS:localhost,IP:127.0.0.1");
  auto other = test::makeTestPKI(dir.path(), "other", "DNS:other.example");
  HubProcess hub({"--tls-cert", good.certFile, "--tls-key", good.keyFile});
  HubProcess elsewhere({"--tls-cert", other.certFile, "--tls-key", other.keyFile});
  ASSERT_FALSE(hub.url().empty()) << hub.error();
  ASSERT_FALSE(elsewhere.url().empty()) << elsewhere.error();

  // Only the system's roots: the test CA is unknown.
  HttpClient plain;
  auto job = fetchWork(bounded(), plain, "https://localhost:" + hub.port(), minerAddress(), "w");
  ASSERT_FALSE(job.ok());
  EXPECT_NE(job.error().message().find("certificate verify failed"), std::string::npos) << job.error().message();

  // Trusted CA, but the certificate names another host.
  HttpClient trusting(HttpClientOptions{std::chrono::milliseconds(12000), other.caFile});
  job = fetchWork(bounded(), trusting, "https://localhost:" + elsewhere.port(), minerAddress(), "w");
  ASSERT_FALSE(job.ok());
  EXPECT_NE(job.error().message().find("certificate verify failed"), std::string::npos) << job.error().message();
  // This second text tells the cases apart: the CA was accepted and the name alone was wrong.
  EXPECT_NE(job.error().message().find("hostname mismatch"), std::string::npos) << job.error().message();

  // Another CA's certificate is not trusted by this one.
  job = fetchWork(bounded(), trusting, "https://localhost:" + hub.port(), minerAddress(), "w");
  // The host name is right this time, so the refusal rests on the CA alone.
  EXPECT_FALSE(job.ok());

  // An unreadable CA file fails every HTTPS request with its reason.
  HttpClient missing(HttpClientOptions{std::chrono::milliseconds(12000), (dir / "none.pem").string()});
  // Building the client with a missing file does not fail; the error appears with the first
  // request.
  job = fetchWork(bounded(), missing, "https://localhost:" + hub.port(), minerAddress(), "w");
  ASSERT_FALSE(job.ok());
  EXPECT_NE(job.error().message().find("CA file"), std::string::npos) << job.error().message();
}

}  // namespace
}  // namespace kiv
