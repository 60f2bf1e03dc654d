// kiv-chain, the real executable, on real chain files in temporary data directories.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "ledger/ledger.hpp"
#include "support/process.hpp"
#include "support/signing.hpp"
#include "support/tempdir.hpp"

namespace fs = std::filesystem;
using namespace kiv;
using namespace kiv::test;

namespace {

// Runs the built kiv-chain to its end and hands back its exit status and both output streams,
// which the tests check apart: reports on out, refusals on err.
RunResult chainTool(const std::vector<std::string>& args) {
  ProcessSpec proc;
  proc.program = (fs::path(KIV_BIN_DIR) / "kiv-chain").string();
  proc.args = args;
  return runProcess(proc);
}

// The text a chain file holds for the first n blocks, used as the expected content after a cut and
// to build damaged files. n must not exceed blocks.size().
std::string linesOf(const std::vector<Block>& blocks, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += chainLine(blocks[i]);
  return s;
}

// A fresh data directory with a chain of 12 blocks, heights 0 to 11, two transfers in each block
// after genesis. The blocks stay in memory as the reference for what the file should hold. dir
// must be declared before file, whose initializer uses it.
struct ChainDir {
  TempDir dir;
  std::vector<Block> blocks = makeChain(12, 2);
  fs::path file = dir / "chain.jsonl";
  ChainDir() { writeChainFile(file, blocks); }
};

TEST(ChainTool, InfoAndVerifyReadARealChain) {
  ChainDir c;
  auto info = chainTool({"info", "--data-dir", c.dir.str()});
  ASSERT_EQ(info.status, 0) << info.err;
  // Twelve blocks counted from height 0 put the head at 11.
  EXPECT_NE(info.out.find("height     11\n"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("head       " + c.blocks.back().Hash + "\n"), std::string::npos) << info.out;
  // Block #5 lies six below the head at 11.
  EXPECT_NE(info.out.find("blocks up to #5 are final"), std::string::npos) << info.out;
  auto ver = chainTool({"verify", "--data-dir", c.dir.str()});
  ASSERT_EQ(ver.status, 0) << ver.err;
  EXPECT_NE(ver.out.find("verified, blocks 0..11"), std::string::npos) << ver.out;
  // Neither command may alter the file it reads.
  EXPECT_EQ(readFile(c.file), linesOf(c.blocks, c.blocks.size()));
}

TEST(ChainTool, TruncateCutsBelowTheCheckpointAndTheNodeLoadsTheResult) {
  // Down to genesis alone, to a height in the middle, and by a single block. Heights 0 and 3 lie
  // below #5, the last block that info calls final for this chain.
  for (int to : {0, 3, 10}) {
    SCOPED_TRACE(to);
    ChainDir c;
    auto r = chainTool({"truncate", "--data-dir", c.dir.str(), "--to", std::to_string(to)});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("cut from height 11 to " + std::to_string(to)), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(c.blocks[static_cast<size_t>(to)].Hash), std::string::npos) << r.out;
    // Exactly the lines of the kept blocks, nothing left beside them.
    EXPECT_EQ(readFile(c.file), linesOf(c.blocks, static_cast<size_t>(to) + 1));
    EXPECT_FALSE(fs::exists(c.dir / "chain.jsonl.tmp"));
    auto store = openChainStore(c.dir.str(), defaultGenesisHash(), 6, 0.0001);
    ASSERT_TRUE(store) << store.error().message();
    EXPECT_EQ(store.value()->height(), to);
    EXPECT_EQ(store.value()->headHash(), c.blocks[static_cast<size_t>(to)].Hash);
    // The cut chain grows again from its new head.
    Block next = makeBlock(&c.blocks[static_cast<size_t>(to)]);
    EXPECT_TRUE(store.value()->appendVerified(next).ok());
    // An open store holds the directory's lock, so it has to go before the directory is opened
    // again.
    store.value().reset();
    // Loading anew shows that the appended block reached the file and not just the first store's
    // memory.
    auto again = openChainStore(c.dir.str(), defaultGenesisHash(), 6, 0.0001);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(again.value()->height(), to + 1);
    EXPECT_EQ(again.value()->headHash(), next.Hash);
  }
}

// The block cut off first is refused by the node until the operator lifts it; info shows it.
TEST(ChainTool, TruncateRecordsTheAbandonedBranchAndReconsiderLiftsIt) {
  ChainDir c;
  auto r = chainTool({"truncate", "--data-dir", c.dir.str(), "--to", "4"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("block #5 " + c.blocks[5].Hash + " is invalidated"), std::string::npos) << r.out;
  // One line for each refused block: height, space, hash. Cutting to 4 makes block 5 the first one
  // removed.
  EXPECT_EQ(readFile(c.dir / kInvalidatedFile), "5 " + c.blocks[5].Hash + "\n");
  // A second cut, lower, adds its own first block.
  r = chainTool({"truncate", "--data-dir", c.dir.str(), "--to", "2"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The chain now ends at 4, so this cut removes blocks 3 and 4. Block 3 alone is recorded, after
  // the earlier entry: refusing it also shuts out what builds on it.
  EXPECT_EQ(readFile(c.dir / kInvalidatedFile), "5 " + c.blocks[5].Hash + "\n3 " + c.blocks[3].Hash + "\n");
  auto info = chainTool({"info", "--data-dir", c.dir.str()});
  ASSERT_EQ(info.status, 0) << info.err;
  EXPECT_NE(info.out.find("refused    block #3 " + c.blocks[3].Hash), std::string::npos) << info.out;
  {
    // The inner scope closes the store again, since the reconsider runs below need the directory's
    // lock.
    auto store = openChainStore(c.dir.str(), defaultGenesisHash(), 6, 0.0001);
    ASSERT_TRUE(store) << store.error().message();
    // Block 3 is the true successor of the head at height 2, so the record of refused blocks is
    // what turns it away, as the error code confirms.
    auto st = store.value()->appendVerified(c.blocks[3]);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().code(), ErrorCode::BlockInvalidated);
  }
  // One block lifted by its hash, then the rest.
  auto one = chainTool({"reconsider", "--data-dir", c.dir.str(), "--hash", c.blocks[3].Hash});
  ASSERT_EQ(one.status, 0) << one.err;
  EXPECT_NE(one.out.find("block #3 " + c.blocks[3].Hash + " is no longer refused"), std::string::npos) << one.out;
  EXPECT_EQ(readFile(c.dir / kInvalidatedFile), "5 " + c.blocks[5].Hash + "\n");
  // The same hash a second time: its entry is gone, so the tool reports an error instead of
  // quietly succeeding.
  auto unknown = chainTool({"reconsider", "--data-dir", c.dir.str(), "--hash", c.blocks[3].Hash});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_NE(unknown.err.find("is not invalidated"), std::string::npos) << unknown.err;
  // Without --hash every remaining entry is lifted, and the file is removed rather than left
  // empty.
  auto all = chainTool({"reconsider", "--data-dir", c.dir.str()});
  ASSERT_EQ(all.status, 0) << all.err;
  EXPECT_FALSE(fs::exists(c.dir / kInvalidatedFile));
  auto store = openChainStore(c.dir.str(), defaultGenesisHash(), 6, 0.0001);
  ASSERT_TRUE(store) << store.error().message();
  // Blocks 3 to 11 go on top of the head at height 2. The branch contains both blocks refused
  // before, 3 and 5, so it is adopted only if both were lifted.
  ASSERT_TRUE(store.value()->TryAdoptBranch({c.blocks.begin() + 3, c.blocks.end()}).err.ok());
  EXPECT_EQ(store.value()->headHash(), c.blocks.back().Hash);
}

// Every refusal leaves the file byte for byte as it was.
TEST(ChainTool, RefusalsChangeNothing) {
  struct Case {
    const char* name;
    std::vector<std::string> args;  // after --data-dir DIR
    int status;
    const char* says;
    void (*damage)(const fs::path& file, const std::vector<Block>& blocks);
  };
  auto none = [](const fs::path&, const std::vector<Block>&) {};
  auto badLine = [](const fs::path& f, const std::vector<Block>& b) {
    writeFile(f, linesOf(b, 5) + "{\"height\":5,\"prevHash\":\n" + linesOf(b, b.size()).substr(linesOf(b, 6).size()));
  };
  // Changes the nonce of block 7 but not its stored hash: the line is still good JSON, yet the
  // hash no longer matches the content.
  auto badHash = [](const fs::path& f, const std::vector<Block>& b) {
    std::vector<Block> copy = b;
    copy[7].Nonce = "tampered";
    writeChainFile(f, copy);
  };
  // The same damage at height 0, which leaves no good block to cut back to.
  auto badGenesis = [](const fs::path& f, const std::vector<Block>& b) {
    std::vector<Block> copy = b;
    copy[0].Nonce = "tampered";
    writeChainFile(f, copy);
  };
  // Status 2 stands for a command line that cannot be used, status 1 for a request the chain or
  // its file does not allow. With block 7 damaged the last good block is #6, so asking for --to 8
  // together with --to-last-good is refused.
  const std::vector<Case> cases = {
      {"to the head itself", {"truncate", "--to", "11"}, 1, "cannot cut the chain to height 11", none},
      {"above the head", {"truncate", "--to", "40"}, 1, "cannot cut the chain to height 40", none},
      {"negative height", {"truncate", "--to", "-1"}, 2, "--to needs a height", none},
      {"no height", {"truncate"}, 2, "truncate needs --to HEIGHT or --to-last-good", none},
      {"last good with a value", {"truncate", "--to-last-good=3"}, 2, "--to-last-good takes no value", none},
      {"not a number", {"truncate", "--to", "4x"}, 2, "--to needs a height", none},
      {"unknown option", {"info", "--to", "4"}, 2, "unknown option --to", none},
      {"line that is no JSON, truncate", {"truncate", "--to", "2"}, 1, "corrupt chain.jsonl at line 6", badLine},
      {"line that is no JSON, verify", {"verify"}, 1, "corrupt chain.jsonl at line 6", badLine},
      {"line that is no JSON, info", {"info"}, 1, "corrupt chain.jsonl at line 6", badLine},
      // A cut reads only what it removes and the new head: one that keeps a damaged block
      // as its head is refused with the load's own message.
      {"block whose hash does not match as the new head", {"truncate", "--to", "7"}, 1, "height 7", badHash},
      {"last good block below the height asked for", {"truncate", "--to-last-good", "--to", "8"}, 1,
       "its last good block is #6", badHash},
      {"first block that fails", {"truncate", "--to-last-good"}, 1, "its first block fails", badGenesis},
      {"block whose hash does not match, verify", {"verify"}, 1, "height 7", badHash},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ChainDir c;
    k.damage(c.file, c.blocks);
    // Read after the damage is done, so the comparison below is with the damaged file, not the
    // valid chain.
    const std::string before = readFile(c.file);
    // The command comes first and its options after the directory: {"truncate", "--to", "11"} runs
    // as truncate --data-dir DIR --to 11.
    std::vector<std::string> args = {k.args[0], "--data-dir", c.dir.str()};
    args.insert(args.end(), k.args.begin() + 1, k.args.end());
    auto r = chainTool(args);
    EXPECT_EQ(r.status, k.status) << r.out << r.err;
    EXPECT_NE(r.err.find(k.says), std::string::npos) << r.err;
    EXPECT_EQ(readFile(c.file), before);
    EXPECT_FALSE(fs::exists(c.dir / "chain.jsonl.tmp"));
  }
}

// A file the node refuses to load is cut before its first line that fails: the node's own
// message is told, the blocks before that line stay byte for byte, and the node loads them.
TEST(ChainTool, TruncateToLastGoodBringsBackAFileTheNodeRefuses) {
  struct Case {
    const char* name;
    std::vector<std::string> args;  // after truncate --data-dir DIR
    std::function<std::string(const std::vector<Block>&)> content;
    const char* nodeSays;  // the start of the node's refusal, and of the tool's report
    int keep;              // the height the file is cut to
  };
  const std::string hole(4096, '\0');
  const std::vector<Case> cases = {
      // Pages of an append written out of order: zeros where its start should be.
      {"a hole of zeros before the end of an append",
       {"--to-last-good"},
       [&](const std::vector<Block>& b) { return linesOf(b, 12) + hole + chainLine(b[11]).substr(100); },
       "corrupt chain.jsonl at line 13", 11},
      {"a line that is no JSON",
       {"--to-last-good"},
       [](const std::vector<Block>& b) {
         return linesOf(b, 5) + "{\"height\":5,\"prevHash\":\n" + linesOf(b, 12).substr(linesOf(b, 6).size());
       },
       "corrupt chain.jsonl at line 6", 4},
      {"a block whose hash does not match",
       {"--to-last-good"},
       [](const std::vector<Block>& b) {
         std::string s = linesOf(b, 12);
         // The search starts behind the first nine lines (heights 0 to 8), so it finds the hash in
         // block 9's own line and not an earlier mention.
         size_t at = s.find(b[9].Hash, linesOf(b, 9).size());
         // Swaps one character for a digit that is sure to differ, keeping the length and the JSON
         // intact, so the hash check has to catch it.
         s[at] = s[at] == '0' ? '1' : '0';
         return s;
       },
       "local verification failed at height 9", 8},
      {"and further down to a height",
       {"--to-last-good", "--to", "2"},
       [&](const std::vector<Block>& b) { return linesOf(b, 12) + hole + "}\n"; },
       "corrupt chain.jsonl at line 13", 2},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ChainDir c;
    writeFile(c.file, k.content(c.blocks));
    // Shows first that the node itself rejects this file. Otherwise the repair below would prove
    // nothing.
    auto refused = openChainStore(c.dir.str(), defaultGenesisHash(), 6, 0.0001);
    ASSERT_FALSE(refused);
    // rfind with position 0 matches at the start alone, so this asks whether the message begins
    // with nodeSays.
    EXPECT_EQ(refused.error().message().rfind(k.nodeSays, 0), 0u) << refused.error().message();
    // A plain cut does not step over the damage either.
    auto plain = chainTool({"truncate", "--data-dir", c.dir.str(), "--to", "1"});
    EXPECT_EQ(plain.status, 1) << plain.out;
    EXPECT_NE(plain.err.find(k.nodeSays), std::string::npos) << plain.err;

    std::vector<std::string> args = {"truncate", "--data-dir", c.dir.str()};
    args.insert(args.end(), k.args.begin(), k.args.end());
    // Size of the damaged file, needed for the count of removed bytes checked below.
    const size_t before = readFile(c.file).size();
    auto r = chainTool(args);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string kept = linesOf(c.blocks, static_cast<size_t>(k.keep) + 1);
    EXPECT_EQ(readFile(c.file), kept);
    EXPECT_NE(r.out.find(k.nodeSays), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(c.blocks[static_cast<size_t>(k.keep)].Hash), std::string::npos) << r.out;
    // The report counts everything cut, good blocks included: with --to 2 that is blocks 3 to 11
    // as well as the hole and the "}" line.
    EXPECT_NE(r.out.find(std::to_string(before - kept.size()) + " bytes"), std::string::npos) << r.out;
    auto store = openChainStore(c.dir.str(), defaultGenesisHash(), 6, 0.0001);
    ASSERT_TRUE(store) << store.error().message();
    EXPECT_EQ(store.value()->height(), k.keep);
  }
  // A file that loads is left as it is.
  ChainDir c;
  const std::string before = readFile(c.file);
  // Finding nothing to repair is a success, status 0, unlike a cut to the head's own height, which
  // is refused.
  auto r = chainTool({"truncate", "--data-dir", c.dir.str(), "--to-last-good"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("no damage found, blocks 0..11 pass every check; nothing was cut"), std::string::npos) << r.out;
  EXPECT_EQ(readFile(c.file), before);
}

TEST(ChainTool, RefusesADirectoryANodeHolds) {
  ChainDir c;
  const std::string before = readFile(c.file);
  // This process holds the data directory's lock as a running node does.
  auto held = openChainStore(c.dir.str(), defaultGenesisHash(), 6, 0.0001);
  ASSERT_TRUE(held) << held.error().message();
  // info and verify change nothing but are refused as well while the store is open.
  for (const char* cmd : {"truncate", "info", "verify"}) {
    SCOPED_TRACE(cmd);
    std::vector<std::string> args = {cmd, "--data-dir", c.dir.str()};
    if (std::string(cmd) == "truncate") args.insert(args.end(), {"--to", "3"});
    auto r = chainTool(args);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.err.find("kiv-node.lock"), std::string::npos) << r.err;
    EXPECT_EQ(readFile(c.file), before);
  }
  // The lock holds when its file is removed: the directory itself is locked.
  fs::remove(c.dir / "kiv-node.lock");
  auto again = chainTool({"truncate", "--data-dir", c.dir.str(), "--to", "3"});
  EXPECT_EQ(again.status, 1) << again.out;
  EXPECT_NE(again.err.find("is in use by another kiv-node"), std::string::npos) << again.err;
  EXPECT_EQ(readFile(c.file), before);
  // Dropping the store frees the directory, and the cut refused a moment ago goes through. This
  // shows that the lock was the reason for the refusals.
  held.value().reset();
  auto r = chainTool({"truncate", "--data-dir", c.dir.str(), "--to", "3"});
  EXPECT_EQ(r.status, 0) << r.err;
}

// A mistyped path must end in an error, not in a new empty data directory.
TEST(ChainTool, MissingDirectoryIsNotMade) {
  TempDir d;
  auto r = chainTool({"info", "--data-dir", (d / "absent").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("no data directory"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(d / "absent"));
}

}  // namespace
