// Writes the seed corpora of the fuzz targets: signed transfers in each signing form,
// mined blocks, chain files, hub answers, configuration files and command lines. The keys
// are the test keys (fixed seeds), so a rerun writes the same records. Usage:
//   make_seeds <fuzz/corpus>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/record.hpp"
#include "core/version.hpp"
#include "driver/settings.hpp"
#include "ledger/ledger.hpp"
#include "mining/hub_client.hpp"
#include "p2p/frame.hpp"
#include "p2p/p2p.hpp"
#include "support/signing.hpp"

namespace fs = std::filesystem;
using namespace kiv;

namespace {

// Set once by main from its argument, before the first put; the seeds and the scratch directory of
// the chain check are created below it.
fs::path root;

// Replaces a file of the same name, so a rerun refreshes the corpus in place. Binary mode matters:
// the seeds hold NUL bytes and deliberate CRLF endings that text mode could change on some
// platforms.
void put(const std::string& target, const std::string& name, const std::string& content) {
  fs::create_directories(root / target);
  std::ofstream(root / target / name, std::ios::binary) << content;
}

// Encodes a record or ends the run with status 1, so callers can join the result into a seed
// without checking it.
template <class T>
std::string enc(const T& r, int indent = 0) {
  auto e = json::encode(r, indent);
  if (!e) {
    std::fprintf(stderr, "encode failed\n");
    std::exit(1);
  }
  return e.value();
}

// A transfer signed over the given message form: 1 bare addresses, 2 prefixed ones,
// 3 the recipient as written, 4 the payload itself.
P2PTx signedForm(int form) {
  const auto& from = test::testKey(1);
  const auto& to = test::testKey(2);
  P2PTx tx;
  // Form 2 writes the sender with an upper-case KIV while its message below has lower-case kiv, so
  // the signed text differs from the field. Form 3 writes the recipient as Kiv plus the address
  // and signs exactly that spelling.
  tx.FromAddress = form == 2 ? "KIV" + from.address : from.prefixed();
  tx.ToAddress = form == 3 ? "Kiv" + to.address : to.prefixed();
  tx.Symbol = "KIV";
  tx.Amount = "12.5";
  tx.FeeDravo = 0.001;
  // A fixed time and not the clock, which keeps reruns identical. Adding the form, here and in the
  // nonce, keeps the four transfers distinct: form 2 gets 1767225602 and n-0002.
  tx.Timestamp = 1767225600 + form;
  tx.Nonce = "n-000" + std::to_string(form);
  tx.FromPublicKeyBase64 = from.pubBase64;
  // Built only after the fields it joins are set; form 1 ends in :KIV:12.5:1767225601:n-0001. The
  // fee is not in it, so changing the fee leaves the signed message of forms 1 to 3 unchanged.
  std::string tail = ":" + tx.Symbol + ":" + tx.Amount + ":" + std::to_string(tx.Timestamp) + ":" + tx.Nonce;
  std::string msg;
  switch (form) {
    case 1: msg = "dravo-pq-transfer:" + from.address + ":" + to.address + tail; break;
    case 2: msg = "dravo-pq-transfer:kiv" + from.address + ":kiv" + to.address + tail; break;
    case 3: msg = "dravo-pq-transfer:" + from.address + ":" + tx.ToAddress + tail; break;
    default:
      // The payload must be stored in the transfer before signing, because here the signature
      // covers this text and not the joined fields.
      tx.Payload = "{\"from\":\"" + from.address + "\",\"memo\":\"payload-signed\"}";
      msg = tx.Payload;
  }
  tx.SignatureBase64 = test::signBase64(from, msg);
  // Comes last, when the payload and signature are in place, so the ID is taken from the finished
  // transfer.
  tx.TxID = ComputeID(tx);
  return tx;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_seeds <corpus dir>\n");
    return 2;
  }
  root = argv[1];

  // ---- transfers ----
  std::vector<P2PTx> txs;
  // All four forms are checked before the first seed is written, so a signing mistake stops the
  // run with the corpus untouched. The check works on a copy, which keeps the entry in txs exactly
  // as signed. The fee of 0.001 is ten times the minimum of 0.0001 passed here.
  for (int form = 1; form <= 4; ++form) {
    txs.push_back(signedForm(form));
    P2PTx copy = txs.back();
    if (auto err = VerifyLocal(copy, 0.0001)) {
      std::fprintf(stderr, "form %d does not verify: %s\n", form, err->message().c_str());
      return 1;
    }
  }
  for (int form = 1; form <= 4; ++form) put("tx_verify", "form" + std::to_string(form) + ".json", enc(txs[form - 1]));
  // Only the ID is cleared; the signature is still the valid one of form 1.
  P2PTx noID = txs[0];
  noID.TxID.clear();
  put("tx_verify", "empty_txid.json", enc(noID));
  P2PTx low = txs[0];
  // A tenth of the 0.0001 minimum used in the checks above. The ID and signature stay those of the
  // original transfer.
  low.FeeDravo = 0.00001;
  put("tx_verify", "low_fee.json", enc(low));

  // ---- blocks and chains ----
  const Block& genesis = builtinGenesisBlock();
  Block b1 = test::makeBlock(&genesis, {txs[0], txs[3]}, 2);
  Block b1t = test::makeBlock(&genesis, {}, 0);
  // The leading zero digit clears the top four bits, so about one hash in 16 meets this target.
  // The block is mined again because makeBlock finished it before the target was set.
  b1t.TargetHex = "0fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff";
  test::mine(b1t);
  put("block_verify", "genesis.json", enc(genesis));
  put("block_verify", "block1_two_txs.json", enc(b1));
  put("block_verify", "block1_target_hex.json", enc(b1t));
  Block ids = test::makeBlock(&genesis, {}, 0);
  // Plain names with no transfers behind them; with three, the ids cannot all be paired. The root
  // has to be recomputed before mining, since the header that is hashed contains it.
  ids.TxIds = {"a", "b", "c"};
  ids.MerkleRoot = computeMerkleRoot(ids.TxIds);
  test::mine(ids);
  put("block_verify", "block1_three_ids.json", enc(ids));

  std::vector<Block> chain = test::makeChain(4, 1, nullptr, 1);
  std::string file;
  for (const auto& b : chain) file += test::chainLine(b);
  put("chain_load", "four_blocks.jsonl", file);
  {
    fs::path dir = root / ".check";
    // Clears what an interrupted earlier run may have left, so the store sees nothing but the file
    // written next.
    fs::remove_all(dir);
    fs::create_directories(dir);
    // The temporary stream is closed at the end of this statement, so the whole file is on disk
    // before the store opens it.
    std::ofstream(dir / "chain.jsonl", std::ios::binary) << file;
    auto store = openChainStore(dir.string(), "", 6, 0.0001);
    // Four blocks starting at height 0 end at height 3. The result is kept in a variable so the
    // scratch directory is removed on success and on failure alike.
    bool good = store && store.value()->height() == 3;
    fs::remove_all(dir);
    if (!good) {
      std::fprintf(stderr, "seed chain does not load\n");
      return 1;
    }
    Block copy = b1;
    if (auto err = verifyBlockFull(copy, &genesis, "", 0.0001)) {
      std::fprintf(stderr, "seed block does not verify: %s\n", err->message().c_str());
      return 1;
    }
  }
  std::string crlf;
  // Each record ends in CRLF and is followed by an empty line and a line of two spaces.
  for (size_t i = 0; i < 3; ++i) crlf += enc(chain[i]) + "\r\n\n  \n";
  put("chain_load", "crlf_blank_lines.jsonl", crlf);
  put("chain_load", "genesis_only.jsonl", test::chainLine(genesis));
  // The first line is good and the second has a number where prevHash needs a string, so the error
  // comes after a block has already been read.
  put("chain_load", "bad_second_line.jsonl", test::chainLine(genesis) + "{\"height\":1,\"prevHash\":7}\n");

  // ---- hub answers ----
  WorkJob job;
  job.OK = true;
  job.Proto = 3;
  job.JobID = "job-1";
  job.Address = test::testKey(1).prefixed();
  job.Worker = "rig-1";
  // The job extends the four-block chain, so it asks for height 4 on top of block 3. The order
  // below matters: the Merkle root comes from the ids, the header prefix from the root, and the
  // target from the bits.
  job.Height = chain.back().Height + 1;
  job.PrevHash = chain.back().Hash;
  job.TxIds = {txs[1].TxID};
  job.TxCount = 1;
  job.MerkleRoot = computeMerkleRoot(job.TxIds);
  job.HeaderPrefix = headerPrefix(job.Height, job.PrevHash, job.MerkleRoot, job.Address);
  job.DifficultyBits = 12.5;
  job.TargetHex = difficultyBitsToTargetHex(job.DifficultyBits);
  job.SubsidyDravo = 50;
  job.ExpiresAt = "2027-01-01T00:00:00Z";
  put("hub_answers", "work.json", enc(job));
  SubmitResp sr;
  sr.OK = true;
  sr.BlockHeight = chain[1].Height;
  sr.BlockHash = chain[1].Hash;
  sr.Block = chain[1];
  sr.NextJob = job;
  sr.RewardDravo = 1.25e-7;
  put("hub_answers", "submit.json", enc(sr));
  put("hub_answers", "submit_refused.json", "{\"ok\":false,\"error\":\"stale job\",\"code\":\"stale\",\"retryAfter\":3}");
  ChainBlocksResp page;
  page.OK = true;
  page.TotalBlocks = static_cast<int64_t>(chain.size());
  page.HeadHeight = chain.back().Height;
  page.HeadHash = chain.back().Hash;
  page.Blocks = chain;
  put("hub_answers", "chain_page_with_txs.json", enc(page));
  // Five blocks at heights 0 to 4, used again below for the frames and the bridge requests.
  std::vector<Block> bare = test::makeChain(5, 0, nullptr, 1);
  page.Blocks = bare;
  page.HeadHeight = bare.back().Height;
  page.HeadHash = bare.back().Hash;
  put("hub_answers", "chain_page.json", enc(page));
  put("hub_answers", "chain_empty.json", "{\"ok\":true,\"totalBlocks\":0,\"headHeight\":-1,\"blocks\":null}");

  // ---- records for the round trips ----
  P2PTx shortTx = txs[3];
  shortTx.FromPublicKeyBase64 = "AAEC";
  shortTx.SignatureBase64 = "3q2+7w==";
  Block shortBlock = b1;
  shortBlock.P2PTxs = {shortTx};
  // Two ids beside one transfer, with the root and hash still those of b1: a record to encode and
  // decode, not one to verify.
  shortBlock.TxIds = {shortTx.TxID, "b"};
  SubmitResp shortSr = sr;
  shortSr.Block = shortBlock;
  put("roundtrip", "tx.json", enc(shortTx));
  put("roundtrip", "block.json", enc(shortBlock));
  put("roundtrip", "submit.json", enc(shortSr));
  put("roundtrip", "frame_hello.json",
      "{\"type\":\"hello\",\"proto\":\"kiv-p2p/1.2\",\"version\":\"1.3.0\",\"peerId\":\"kiv-0123456789abcdef01234567\","
      "\"genesisHash\":\"" + genesis.Hash + "\",\"listenAddr\":\"127.0.0.1:3090\",\"height\":-1,\"cumWork\":1,\"nonce\":7}");
  // This record and those of the config, ban and peer seeds are filled by position, so reordering
  // the fields of their structs would move values into the wrong members, silently where the types
  // agree.
  put("roundtrip", "submit_req.json",
      enc(SubmitReq{"job-1", job.Address, "rig-1", "123456", chain[1].Hash, "1.3.0", "linux", "amd64", 1.5e6, 3}));
  put("roundtrip", "config.json", enc(driver::Config{job.Address, "rig-1", 4, "https://hub.example", "ru"}, 2));
  put("roundtrip", "ban.json",
      enc(BanRecord{"ip:127.0.0.1", "kiv-0123456789abcdef01234567", "127.0.0.1", "invalid block: merkleRoot mismatch",
                    "2026-12-31T08:00:00Z", "2027-01-01T08:00:00Z"}));
  put("roundtrip", "peer.json",
      enc(PeerInfo{"kiv-0123456789abcdef01234567", "[::1]:40000", "", true, 12, chain.back().Hash, 4097.5,
                   "X25519MLKEM768", "2026-12-31T08:00:00Z"}));
  // One object gathers awkward JSON: a key repeated in another case, a surrogate pair, an escaped
  // NUL, a null list, a negative zero, a 24-digit number that no double holds exactly, and an
  // unknown nested member.
  put("roundtrip", "escapes_and_case.json",
      "{\"HEIGHT\":-1,\"Height\":3,\"miner\":\"a\\u003cb\\u0026c\\\"\\\\\\/\\ud83d\\ude00\\u0000\",\"txIds\":null,"
      "\"difficultyBits\":1e-7,\"subsidyDravo\":-0.0,\"feesDravo\":123456789012345678901234,\"unknown\":[1,{}]}");

  put("json_values", "pi_and_text", std::string("\x18\x2d\x44\x54\xfb\x21\x09\x40", 8) + "caf\xc3\xa9 <&> \"q\"\n\t");
  // The explicit length 8 is needed, as converting the plain literal would stop at the first NUL
  // and keep one byte.
  put("json_values", "tiny", std::string("\x01\x00\x00\x00\x00\x00\x00\x00", 8) + "\xf0\x9f\x98\x80\x7f\x01");
  put("json_values", "big", std::string("\xff\xff\xff\xff\xff\xff\xef\x7f", 8) + "\xe2\x80\xa8\xe2\x80\xa9");

  // ---- frame streams: length header and JSON, back to back ----
  auto frame = [](const P2PFrame& f) {
    auto w = encodeFrameWire(f);
    if (!w) std::exit(1);
    return w.value();
  };
  P2PFrame hello;
  hello.Type = "hello";
  hello.Proto = kP2PProto;
  hello.Version = kSoftwareVersion;
  hello.PeerID = "kiv-0123456789abcdef01234567";
  hello.Genesis = genesis.Hash;
  hello.ListenAddr = "127.0.0.1:3090";
  hello.Height = bare.back().Height;
  hello.HeadHash = bare.back().Hash;
  hello.CumWork = 9;
  P2PFrame ping;
  ping.Type = "ping";
  ping.Nonce = 1;
  ping.Height = 4;
  P2PFrame pong = ping;
  pong.Type = "pong";
  // The largest unsigned 64-bit value; a decoder that read it through a double would round it.
  pong.Nonce = 18446744073709551615ull;
  P2PFrame getBlocks;
  getBlocks.Type = "get_blocks";
  getBlocks.FromHeight = 1;
  getBlocks.Limit = 200;
  put("frame", "session.bin", frame(hello) + frame(ping) + frame(pong) + frame(getBlocks));
  P2PFrame blocks;
  blocks.Type = "blocks";
  blocks.Blocks = {bare[1], bare[2], bare[3]};
  P2PFrame one;
  one.Type = "block";
  one.Block = bare[4];
  put("frame", "blocks.bin", frame(blocks) + frame(one));
  P2PFrame txf;
  txf.Type = "tx";
  txf.Tx = shortTx;
  P2PFrame pexReq;
  pexReq.Type = "pex_req";
  P2PFrame pexResp;
  pexResp.Type = "pex_resp";
  pexResp.Peers = {"127.0.0.1:3090", "[::1]:3091", "seed1.kivchain.example:3090"};
  put("frame", "tx_and_pex.bin", frame(txf) + frame(pexReq) + frame(pexResp));
  // Four zero bytes form a header announcing an empty body, placed after a valid ping so the
  // reader is already in mid-stream.
  put("frame", "zero_length.bin", frame(ping) + std::string(4, '\0'));
  // The header claims far more than the two bytes that follow. Without the length 6 the string
  // would be empty, as its first byte is NUL.
  put("frame", "over_limit.bin", std::string("\x00\x20\x00\x01{}", 6));
  // frameWire takes raw text, so it can wrap a body no encoder would produce, such as the second
  // one, which lacks its closing brace.
  put("frame", "bad_json.bin", frameWire("{\"type\":\"ping\",\"nonce\":-1}") + frameWire("{\"type\":\"ping\""));

  // ---- bridge API requests: method, NUL, target, NUL, body ----
  auto request = [](const std::string& method, const std::string& target, const std::string& body) {
    // The separators are built by count because a "\0" literal would append nothing. An empty body
    // still leaves the second NUL at the end.
    return method + std::string(1, '\0') + target + std::string(1, '\0') + body;
  };
  put("bridge", "status.req", request("GET", "/status", ""));
  put("bridge", "blocks.req", request("GET", "/blocks?from=0&limit=5", ""));
  put("bridge", "blocks_odd_query.req", request("POST", "/blocks?from=-3&limit=abc&from=%41;x=1", ""));
  put("bridge", "mempool.req", request("GET", "/mempool", ""));
  put("bridge", "tx.req", request("POST", "/tx", enc(txs[0])));
  // A complete transfer followed by a second JSON value in the same body.
  put("bridge", "tx_trailing.req", request("POST", "/tx", enc(txs[2]) + " {\"more\":1}"));
  put("bridge", "tx_refused.req", request("POST", "/tx", enc(shortTx)));
  put("bridge", "block.req", request("POST", "/block", enc(bare[1])));
  put("bridge", "block_held.req", request("POST", "/block", enc(genesis)));
  put("bridge", "get_tx.req", request("GET", "/tx", ""));
  put("bridge", "head_status.req", request("HEAD", "/status", ""));
  put("bridge", "unknown.req", request("DELETE", "/status/../block?x", "{}"));

  // ---- configuration files ----
  put("config", "saved.json", enc(driver::Config{job.Address, "rig-1", 4, "https://hub.example", "en"}, 2));
  put("config", "bare_and_unknown.json",
      "{\"Address\":\"" + test::testKey(2).address + "\",\"WORKER\":\"my rig #1\",\"threads\":0,\"extra\":{}}");
  put("config", "wrong_type.json", "{\"address\":\"x\",\"threads\":\"4\"}");
  put("config", "empty_object.json", "{}");

  // ---- command lines (arguments separated by NUL) ----
  auto argv0 = [](std::vector<std::string> args) {
    std::string s;
    for (size_t i = 0; i < args.size(); ++i) {
      // Separators go only between arguments, so a lone -h has no NUL and an empty list gives an
      // empty string.
      if (i) s.push_back('\0');
      s += args[i];
    }
    return s;
  };
  put("cmdline", "miner.args",
      argv0({"--address", test::testKey(1).prefixed(), "-worker=rig 1", "--threads", "3", "--json", "--min-fee=0.5"}));
  // The peer list holds padded entries and a blank one between its commas, and the last option
  // takes a value that itself starts with a dash.
  put("cmdline", "seed.args",
      argv0({"-seed-only", "--public=true", "--listen", "127.0.0.1:0", "--bridge-api=127.0.0.1:8080", "--peers",
             " a:1, ,b:2 ", "--finality-depth", "-3"}));
  put("cmdline", "bad.args", argv0({"--threads", "many", "--no-hub=maybe"}));
  // Here --version comes after the bare -- and so tests whether option parsing stops there.
  put("cmdline", "stop.args", argv0({"--no-hub", "--", "--version", "extra"}));
  put("cmdline", "help.args", argv0({"-h"}));
  std::printf("seeds written to %s\n", root.c_str());
  return 0;
}
