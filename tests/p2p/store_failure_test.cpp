// A node whose chain file cannot be written: blocks and branches from peers are refused
// without a ban, and the operator hears of each distinct error once.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>

#include "core/files.hpp"
#include "node_fixture.hpp"
#include "support/p2p_peer.hpp"
#include "support/signing.hpp"

namespace kiv::test {
namespace {

using namespace std::chrono_literals;

// Fails every write to one file with the given error.
class FailingWrites : public FileCalls {
 public:
  FailingWrites(const std::string& path, int err) : err_(err) {
    struct stat st{};
    ::stat(path.c_str(), &st);
    ino_ = st.st_ino;
    dev_ = st.st_dev;
  }
  ~FailingWrites() override { setFileCalls(nullptr); }
  ssize_t write(int fd, const void* p, size_t n, off_t off) override {
    struct stat st{};
    if (::fstat(fd, &st) == 0 && st.st_ino == ino_ && st.st_dev == dev_) {
      errno = err_;
      return -1;
    }
    return FileCalls::write(fd, p, n, off);
  }

 private:
  ino_t ino_ = 0;
  dev_t dev_ = 0;
  int err_;
};

P2PFrame blockFrame(const Block& b) {
  P2PFrame f;
  f.Type = "block";
  f.Block = b;
  return f;
}

TEST(NodeStoreFailure, BlocksThatCannotBeWrittenAreToldOncePerError) {
  const auto chain = makeChain(8);
  NodeOptions o;
  o.chain = chain;
  auto n = makeNode(o);
  ASSERT_TRUE(n);
  const std::string file = (n->dir / "chain.jsonl").string();
  auto peer = P2PTestConn::join(n->addr(), testHello(testPeerID(), chain[0].Hash, 7, chain[7].Hash, chainWork(chain)));
  ASSERT_TRUE(peer);
  ASSERT_TRUE(waitUntil([&] { return n->node->PeerCount() == 1; }));
  {
    FailingWrites failing(file, EIO);
    setFileCalls(&failing);
    // Three blocks on the head from three miners, and a heavier branch from below it: each
    // is tried and cannot be written.
    int64_t tried = 0;
    for (uint32_t miner : {11u, 12u, 13u}) {
      ASSERT_TRUE(peer->send(blockFrame(makeBlock(&chain[7], {}, 2, testKey(miner).prefixed()))));
      ASSERT_TRUE(waitUntil([&] { return n->node->rejectedBlks() > tried; })) << miner;
      tried = n->node->rejectedBlks();
    }
    const Block rival = makeBlock(&chain[6], {}, 6, testKey(15).prefixed());
    ASSERT_TRUE(peer->send(blockFrame(rival)));
    ASSERT_TRUE(peer->waitFor("get_blocks"));  // tried, and the node asks for what may follow it
    EXPECT_EQ(n->alertLines(), std::vector<std::string>{"cannot store blocks of a branch: write " + file +
                                                        ": Input/output error"});
    EXPECT_EQ(n->chain->headHash(), chain[7].Hash);
    EXPECT_FALSE(std::filesystem::exists(n->dir / "chain.jsonl.tmp"));
    EXPECT_EQ(test::readFile(file), [&] {
      std::string s;
      for (const auto& b : chain) s += chainLine(b);
      return s;
    }());
  }
  EXPECT_EQ(n->node->BanCount(), 0);
  // Once the disk takes it, the next block is stored.
  const Block next = makeBlock(&chain[7], {}, 2, testKey(14).prefixed());
  ASSERT_TRUE(peer->send(blockFrame(next)));
  ASSERT_TRUE(waitUntil([&] { return n->chain->headHash() == next.Hash; }));
  EXPECT_EQ(n->alertLines().size(), 1u);
}

}  // namespace
}  // namespace kiv::test
