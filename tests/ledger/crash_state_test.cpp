// Every state a power cut could leave during each durable update (see crash_model.hpp) is
// loaded the way the node loads it at start: it must load (or, where only bytes nobody was
// told of are torn, be brought back by kiv-chain's cut to the last good block), and hold
// every block and file content acknowledged before the cut.
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>

#include "crash_model.hpp"
#include "ledger/chain_journal.hpp"
#include "ledger/ledger.hpp"
#include "support/signing.hpp"
#include "support/tempdir.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

constexpr double kFee = 0.001;

// What a state holds: the hashes of a chain's blocks, or a file's content.
using Held = std::vector<std::string>;

Held hashesOf(const std::vector<Block>& c, size_t n = SIZE_MAX) {
  Held h;
  for (size_t i = 0; i < c.size() && i < n; ++i) h.push_back(c[i].Hash);
  return h;
}

std::string show(const Held& h) {
  if (h.size() == 1 && h[0].size() != 64) return "\"" + h[0].substr(0, 40) + "\"";
  return h.empty() ? "no blocks" : std::to_string(h.size()) + " blocks, head " + h.back().substr(0, 12);
}

// The calls of one protocol, and what a crash during or after each may leave.
class Protocol {
 public:
  Protocol(const fs::path& root, Held initial) : rec_(root), now_(std::move(initial)), initial_(now_) {}

  crash::Recorder& recorder() { return rec_; }
  void start() { rec_.install(); }
  void stop() { rec_.uninstall(); }

  // Runs f as one call. While it runs a crash may leave what was acknowledged before it or
  // any of `maybe`; once it returned true, only `after`.
  void call(const std::function<bool()>& f, std::vector<Held> maybe, const Held& after) {
    Call c;
    c.begin = rec_.count();
    bool ok = f();
    c.end = rec_.count();
    maybe.push_back(after);
    c.maybe = std::move(maybe);
    if (ok) now_ = after;
    c.after = now_;
    calls_.push_back(std::move(c));
  }

  // Loads every state (materialized under a scratch directory) with load, which gives what
  // it holds or an error; returns the number of states.
  int checkEveryState(const std::function<Result<Held>(const fs::path& scratch)>& load) {
    stop();
    // A protocol that made no sync did not go through the file layer: nothing to try.
    const auto& ops = rec_.ops();
    EXPECT_TRUE(std::any_of(ops.begin(), ops.end(), [](const crash::Op& o) { return o.kind == crash::Op::Sync; }));
    TempDir scratch;
    int states = 0, failures = 0;
    std::map<std::string, Result<Held>> loaded;  // a state met again after more calls
    rec_.forEachState([&](size_t k, const std::string& how, const crash::Tree& tree) {
      ++states;
      std::string key;
      for (const auto& [path, data] : tree) key += path + '\0' + std::to_string(data.size()) + '\0' + data;
      auto it = loaded.find(key);
      if (it == loaded.end()) {
        crash::materialize(tree, scratch.path());
        it = loaded.emplace(key, load(scratch.path())).first;
      }
      Result<Held>& got = it->second;
      std::vector<Held> allowed = {initial_};
      for (const auto& c : calls_) {
        if (c.end <= k) allowed = {c.after};
        else if (c.begin < k) allowed.insert(allowed.end(), c.maybe.begin(), c.maybe.end());
      }
      std::string wrong;
      if (!got) wrong = got.error().message();
      else if (std::find(allowed.begin(), allowed.end(), *got) == allowed.end())
        wrong = "holds " + show(*got) + ", acknowledged " + show(allowed.front());
      if (wrong.empty() || ++failures > 5) return;
      ADD_FAILURE() << "crash after " << k << " calls"
                    << (k > 0 ? " (the last: " + rec_.ops()[k - 1].describe() + ")" : "") << ", " << how << ": "
                    << wrong;
    });
    if (failures > 5) ADD_FAILURE() << failures << " states of " << states << " failed in all";
    std::printf("%d crash states (%zu distinct) of %zu calls\n", states, loaded.size(), ops.size());
    return states;
  }

 private:
  struct Call {
    size_t begin = 0, end = 0;
    std::vector<Held> maybe;
    Held after;
  };
  crash::Recorder rec_;
  Held now_, initial_;
  std::vector<Call> calls_;
};

std::unique_ptr<ChainStore> openStore(const fs::path& dir) {
  auto s = openChainStore(dir.string(), kDefaultGenesisHash, 6, kFee);
  return s ? std::move(s.value()) : nullptr;
}

Held blocksOf(const ChainStore& s) {
  Held h;
  for (int64_t at = 0; at <= s.height(); at += 200)
    for (auto& x : s.getBlockHashes(at, 200)) h.push_back(x);
  return h;
}

// The chain in dir as the node loads it; a file it refuses is cut back to its last good
// block first, as an operator would with kiv-chain.
Result<Held> loadChain(const fs::path& dir) {
  auto s = openChainStore(dir.string(), kDefaultGenesisHash, 6, kFee);
  if (!s) {
    std::string refused = s.error().message();
    auto cut = cutChainToLastGood(dir.string(), -1, kDefaultGenesisHash, 6, kFee);
    if (!cut) return Error("refused (" + refused + ") and not cut back (" + cut.error().message() + ")");
    s = openChainStore(dir.string(), kDefaultGenesisHash, 6, kFee);
    if (!s) return Error("cut back, still refused: " + s.error().message());
  }
  return blocksOf(*s.value());
}

std::string lines(const std::vector<Block>& bs) {
  std::string s;
  for (const auto& b : bs) s += test::chainLine(b);
  return s;
}

// The base chain of these tests: heights 0..10, a transfer in block 2.
const std::vector<Block>& base() {
  static const std::vector<Block> c = [] {
    auto ch = test::makeChain(2, 0);
    test::extendChain(ch, 1, 1);
    test::extendChain(ch, 8, 0);
    return ch;
  }();
  return c;
}

// base with the blocks from height `from` replaced by n heavier ones.
std::vector<Block> forked(int64_t from, int n, uint32_t miner = 8) {
  std::vector<Block> c(base().begin(), base().begin() + from);
  test::extendChain(c, n, 0, 4, test::testKey(miner).prefixed());
  return c;
}

std::vector<Block> tailOf(const std::vector<Block>& c, int64_t from) { return {c.begin() + from, c.end()}; }

std::vector<Block> plus(std::vector<Block> c, int n) {
  test::extendChain(c, n, 0);
  return c;
}

TEST(CrashStates, FirstAppendsIntoADataDirectoryTheStoreMakes) {
  TempDir root;
  const fs::path dir = root / "data";
  const auto c = test::makeChain(3, 0);
  Protocol p(root.path(), {});
  p.start();
  std::unique_ptr<ChainStore> s;
  p.call([&] { return (s = openStore(dir)) != nullptr; }, {}, {});
  for (size_t i = 0; i < c.size(); ++i)
    p.call([&] { return s->appendVerified(c[i]).ok(); }, {}, hashesOf(c, i + 1));
  s.reset();
  p.checkEveryState([&](const fs::path& at) { return loadChain(at / "data"); });
}

TEST(CrashStates, RunOfAppendsWithOneSync) {
  TempDir d;
  const auto& c = base();
  test::writeFile(d / "chain.jsonl", lines(c));
  auto s = openStore(d.path());
  ASSERT_TRUE(s);
  const auto longer = plus(c, 6);
  Protocol p(d.path(), hashesOf(c));
  p.start();
  std::vector<Held> prefixes;
  for (size_t n = c.size() + 1; n < longer.size(); ++n) prefixes.push_back(hashesOf(longer, n));
  p.call(
      [&] {
        std::vector<ChainStore::PreparedBranch> pages;
        for (size_t at = c.size(); at < longer.size(); at += 2)
          pages.push_back(s->prepareBranch({longer.begin() + static_cast<long>(at), longer.begin() + static_cast<long>(at) + 2}));
        auto r = s->TryAdoptBranches(pages);
        for (auto& x : r)
          if (!x.err.ok() || !x.changed) return false;
        return r.size() == 3;
      },
      prefixes, hashesOf(longer));
  const auto more = plus(longer, 1);
  p.call([&] { return s->appendVerified(more.back()).ok(); }, {}, hashesOf(more));
  s.reset();
  p.checkEveryState(loadChain);
}

// An adoption through the journal, and one given up after its journal was made durable,
// each followed by appends that were acknowledged.
TEST(CrashStates, AdoptionsThroughTheJournal) {
  struct Case {
    const char* name;
    bool adopted;
    // The call made to fail, once: EIO.
    std::function<bool(const crash::Op&, uint64_t chainFile, uint64_t dir)> fault;
  } cases[] = {
      {"adopted", true, nullptr},
      {"the first write to the chain file fails", false,
       [](const crash::Op& op, uint64_t chain, uint64_t) { return op.kind == crash::Op::Write && op.ino == chain; }},
      {"the directory sync after the journal fails", false,
       [](const crash::Op& op, uint64_t, uint64_t dir) { return op.kind == crash::Op::Sync && op.ino == dir; }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    TempDir d;
    test::writeFile(d / "chain.jsonl", lines(base()));
    auto s = openStore(d.path());
    ASSERT_TRUE(s);
    const auto fork = forked(6, 6);
    Protocol p(d.path(), hashesOf(base()));
    bool done = false;
    if (k.fault) {
      const uint64_t chain = p.recorder().idOf(d / "chain.jsonl"), dir = p.recorder().idOf(d.path());
      p.recorder().fail = [&, chain, dir](const crash::Op& op) {
        if (done || !k.fault(op, chain, dir)) return 0;
        done = true;
        return EIO;
      };
    }
    p.start();
    p.call(
        [&] {
          auto r = s->TryAdoptBranch(tailOf(fork, 6));
          return r.err.ok() && r.changed;
        },
        {}, hashesOf(fork));
    ASSERT_EQ(s->headHash(), k.adopted ? fork.back().Hash : base().back().Hash);
    auto chain = plus(k.adopted ? fork : base(), 2);
    for (size_t h = chain.size() - 2; h < chain.size(); ++h)
      p.call([&] { return s->appendVerified(chain[h]).ok(); }, {}, hashesOf(chain, h + 1));
    ASSERT_EQ(s->height() + 1, static_cast<int64_t>(chain.size()));
    s.reset();
    p.checkEveryState(loadChain);
  }
}

// A file that is not exactly the node's lines (a blank line at its end) is adopted on
// through the journal too, and keeps its lines below the fork.
TEST(CrashStates, FirstAdoptionOnAnotherEncoding) {
  TempDir d;
  test::writeFile(d / "chain.jsonl", lines(base()) + "\n");
  auto s = openStore(d.path());
  ASSERT_TRUE(s);
  const auto fork = forked(6, 6);
  Protocol p(d.path(), hashesOf(base()));
  p.start();
  p.call([&] { return s->TryAdoptBranch(tailOf(fork, 6)).changed; }, {}, hashesOf(fork));
  const auto more = plus(fork, 1);
  p.call([&] { return s->appendVerified(more.back()).ok(); }, {}, hashesOf(more));
  s.reset();
  p.checkEveryState(loadChain);
}

// The three ways of cutting the chain file: the store's, kiv-chain's cut to a height, and
// its cut of a damaged tail back to the last good block; each followed by an append.
TEST(CrashStates, CutsInPlace) {
  enum Way { Store, Tool, LastGood };
  for (Way way : {Store, Tool, LastGood}) {
    SCOPED_TRACE(way);
    TempDir d;
    const auto& c = base();
    // A torn append that the node refuses: zeros where its first page should be.
    test::writeFile(d / "chain.jsonl", lines(c) + (way == LastGood ? std::string(300, '\0') + "\"}\n" : ""));
    const std::vector<Block> kept(c.begin(), c.begin() + (way == LastGood ? 11 : 8));
    Protocol p(d.path(), hashesOf(c));
    p.start();
    p.call(
        [&] {
          if (way == Store) {
            auto s = openStore(d.path());
            return s && s->truncateTo(7).ok();
          }
          auto cut = way == Tool ? cutChain(d.str(), 7, kDefaultGenesisHash, 6, kFee)
                                 : cutChainToLastGood(d.str(), -1, kDefaultGenesisHash, 6, kFee);
          return cut.ok();
        },
        {}, hashesOf(kept));
    auto s = openStore(d.path());
    ASSERT_TRUE(s);
    ASSERT_EQ(blocksOf(*s), hashesOf(kept));
    const auto more = plus(kept, 1);
    p.call([&] { return s->appendVerified(more.back()).ok(); }, {}, hashesOf(more));
    s.reset();
    p.checkEveryState(loadChain);
  }
}

// A journal left complete by a crash is replayed at the next start, which a crash may cut
// short in turn; blocks appended after the replay stay.
TEST(CrashStates, JournalReplayAtAStart) {
  TempDir d;
  test::writeFile(d / "chain.jsonl", lines(base()));
  const auto fork = forked(6, 6);
  {
    auto s = openStore(d.path());
    ASSERT_TRUE(s);
    ledger_detail::setCrashHook([](const char* step) { return std::string(step) == "journal-synced"; });
    auto r = s->TryAdoptBranch(tailOf(fork, 6));
    ledger_detail::setCrashHook(nullptr);
    ASSERT_FALSE(r.err.ok());
  }
  ASSERT_TRUE(fs::exists(d / "chain.jsonl.tmp"));
  Protocol p(d.path(), hashesOf(fork));
  p.start();
  std::unique_ptr<ChainStore> s;
  p.call([&] { return (s = openStore(d.path())) != nullptr; }, {}, hashesOf(fork));
  const auto more = plus(fork, 1);
  p.call([&] { return s && s->appendVerified(more.back()).ok(); }, {}, hashesOf(more));
  s.reset();
  p.checkEveryState(loadChain);
}

// The peer book and the settings file are replaced whole; a crash leaves the old one or the
// new one, and the next start removes the temporary file a crash left, nothing else.
TEST(CrashStates, PeerBookAndSettingsFile) {
  struct Case {
    const char* name;
    mode_t mode;
    std::optional<std::string> old;
  } cases[] = {
      {"peers.json", 0644, std::nullopt},
      {"peers.json", 0644, std::string("{\"peers\":[\"10.0.0.1:3090\"]}\n")},
      {"kiv-node.json", 0600, std::string("{\n  \"address\": \"old\"\n}\n")},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.name) + (k.old ? " over an old one" : ""));
    TempDir d;
    const fs::path file = d / k.name;
    const std::string other = std::string(k.name) + ".backup";  // the operator's own file
    test::writeFile(d / other, "mine");
    if (k.old) test::writeFile(file, *k.old);
    const std::string none = "<none>";
    Protocol p(d.path(), {k.old.value_or(none)});
    p.start();
    const std::string first(3000, 'a'), second = "{\"peers\":[]}\n";
    p.call([&] { return replaceFile(file.string(), first, k.mode).ok(); }, {}, {first});
    p.call([&] { return replaceFile(file.string(), second, k.mode).ok(); }, {}, {second});
    p.checkEveryState([&](const fs::path& at) -> Result<Held> {
      const fs::path f = at / k.name;
      auto left = removeLeftovers(f.string());
      if (!left) return left.error();
      for (const auto& e : fs::directory_iterator(at)) {
        std::string n = e.path().filename().string();
        if (n != k.name && n != other) return Error("left beside it: " + n);
      }
      if (test::readFile(at / other) != "mine") return Error("the operator's file was changed");
      return Held{fs::exists(f) ? test::readFile(f) : none};
    });
  }
}

}  // namespace
}  // namespace kiv
