/*
 * Each request function makes one exchange through the caller's client: it builds the URL or JSON
 * body, caps the answer size, and turns the answer into a record or an error. A transport error is
 * returned before the body is looked at. syncFromServer feeds the pages of fetchHubBlocks into the
 * chain block by block and takes each next start height from the store.
 */
#include "mining/hub_client.hpp"

#include <algorithm>

#include "core/version.hpp"
#include "ledger/ledger.hpp"

namespace kiv {

#if defined(__linux__)
const char* const kBuildOS = "linux";
#elif defined(__APPLE__)
const char* const kBuildOS = "darwin";
#else
const char* const kBuildOS = "unknown";
#endif

#if defined(__x86_64__)
const char* const kBuildArch = "amd64";
#elif defined(__aarch64__)
const char* const kBuildArch = "arm64";
#elif defined(__i386__)
const char* const kBuildArch = "386";
#elif defined(__arm__)
const char* const kBuildArch = "arm";
#elif defined(__riscv) && __riscv_xlen == 64
const char* const kBuildArch = "riscv64";
#else
const char* const kBuildArch = "unknown";
#endif

std::string queryEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // The type must be unsigned: as a negative signed char, a byte from 0x80 up would make c >> 4
  // index before the table.
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += char(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      // "/" is 0x2F: the halves 2 and 15 give "%2F".
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// The result points into the caller's text and need not be zero-terminated, so callers here copy
// it into a std::string first.
std::string_view trimBaseURL(std::string_view baseURL) {
  while (!baseURL.empty() && baseURL.back() == '/') baseURL.remove_suffix(1);
  return baseURL;
}

std::string workURL(std::string_view baseURL, std::string_view address, std::string_view worker) {
  std::string base(trimBaseURL(baseURL));
  return strf("%s/api/mining/work?address=%s&worker=%s&proto=%d&v=%s", base.c_str(), queryEscape(address).c_str(),
              queryEscape(worker).c_str(), kHubProto, queryEscape(kSoftwareVersion).c_str());
}

Result<WorkJob> fetchWork(const Context& ctx, HttpClient& client, std::string_view baseURL, std::string_view address,
                          std::string_view worker) {
  HttpRequest rq;
  rq.method = "GET";
  rq.url = workURL(baseURL, address, worker);
  rq.bodyLimit = kWorkAnswerLimit;
  HttpResponse r = client.send(ctx, rq);
  if (!r.err.ok()) return r.err.error();
  // Decoded before the status is judged, so the hub's own error text in a non-200 answer can be
  // passed on. A 502 with an HTML page gives HttpStatus and "bad work json (HTTP 502)".
  auto job = json::decode<WorkJob>(r.body);
  if (!job) {
    return Error(r.status != 200 ? ErrorCode::HttpStatus : ErrorCode::Unspecified,
                 strf("bad work json (HTTP %d)", r.status));
  }
  if (r.status == 200 && job->OK) return std::move(job).value();
  const ErrorCode code = r.status != 200 ? ErrorCode::HttpStatus : ErrorCode::Unspecified;
  if (!job->Error.empty()) return Error(code, job->Error);
  return Error(code, strf("work HTTP %d", r.status));
}

SubmitResult submitWork(const Context& ctx, HttpClient& client, std::string_view baseURL, const SubmitReq& req) {
  SubmitResult out;
  auto body = json::encode(req);
  if (!body) {
    out.err = body.error();
    return out;
  }
  HttpRequest rq;
  rq.method = "POST";
  rq.url = std::string(trimBaseURL(baseURL)) + "/api/mining/submit";
  rq.contentType = "application/json";
  rq.body = std::move(body).value();
  rq.bodyLimit = kSubmitAnswerLimit;
  HttpResponse r = client.send(ctx, rq);
  out.status = r.status;
  if (!r.err.ok()) {
    out.err = r.err;
    return out;
  }
  // A record that fails to decode keeps what was read before the failure.
  SubmitResp resp{};
  // A body that is not JSON leaves resp at its defaults, where OK is false, so it ends as an error
  // below. Success is judged by status and ok alone.
  if (auto doc = json::parse(r.body)) (void)json::readValue(*doc, resp, "");
  out.resp = std::move(resp);
  if (r.status == 200 && out.resp->OK) return out;
  const ErrorCode code = r.status != 200 ? ErrorCode::HttpStatus : ErrorCode::Unspecified;
  out.err = Error(code, !out.resp->Error.empty() ? out.resp->Error : strf("submit HTTP %d", r.status));
  return out;
}

Result<std::vector<Block>> fetchHubBlocks(const Context& ctx, HttpClient& client, std::string_view baseURL,
                                          int64_t from, int64_t limit, HubHeadView* head) {
  HttpRequest rq;
  rq.method = "GET";
  // A negative from becomes 0; a limit of 0 asks for 1 block, 500 for 100.
  rq.url = strf("%s/api/chain/blocks?from=%lld&limit=%lld", std::string(trimBaseURL(baseURL)).c_str(),
                static_cast<long long>(std::max<int64_t>(from, 0)),
                static_cast<long long>(std::clamp<int64_t>(limit, 1, kChainPageLimit)));
  rq.bodyLimit = kChainAnswerLimit;
  HttpResponse r = client.send(ctx, rq);
  if (!r.err.ok()) return r.err.error();
  // Unlike in fetchWork, the status is judged first, so a non-200 body is never decoded.
  if (r.status != 200) return errorf("chain sync HTTP %d", r.status);
  auto page = json::decode<ChainBlocksResp>(r.body);
  if (!page) return page.error();
  if (!page->OK) return Error(page->Error);
  if (head) {
    head->headHeight = page->HeadHeight;
    head->headHash = page->HeadHash;
  }
  return std::move(page->Blocks);
}

Status syncFromServer(ChainState& chain, const Context& ctx, HttpClient& client, std::string_view baseURL,
                      bool* hubAnswered, HubHeadView* head, const HubSyncPageFn& onPage) {
  const ChainStore& store = chain.store();
  for (;;) {
    const int64_t before = store.height();
    HubHeadView view;
    // With local height 250 and hub head 420, full pages start at 251 and 351; if each block
    // raises the head by one, the second page reaches 420 and the loop ends.
    auto page = fetchHubBlocks(ctx, client, baseURL, before + 1, kChainPageLimit, &view);
    if (!page) return page.error();
    if (hubAnswered) *hubAnswered = true;
    if (head) *head = view;
    for (auto& b : *page)
      if (auto st = chain.submit(std::move(b), Origin(BlockSource::Hub)); !st.ok()) return st;
    // Read back from the store, not counted from the page, because a submitted block need not
    // raise the head.
    const int64_t after = store.height();
    if (onPage) onPage(after, view.headHeight);
    // A page that moved the head nowhere (blocks already held) ends the paging too: a hub
    // that keeps answering with old blocks must not keep the node asking forever.
    if (page->empty() || after >= view.headHeight || after <= before) return {};
  }
}

}  // namespace kiv
