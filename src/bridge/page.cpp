// The live page of the bridge API ("/"): one self-contained HTML document (styles, script
// and plots inline, nothing fetched from elsewhere) that fills itself from "/status",
// "/metrics", "/blocks" and "/mempool" every two seconds, draws its charts from the node's
// "/history" (so that they are full after a reload), looks transfers and blocks up through
// "/tx/ID" and "/block/KEY" (also from a link ending in "#q=KEY"), fits a phone's width,
// and shows the chain load's progress while the node is still loading its chain.
#include "bridge/page.hpp"

namespace kiv {

namespace {
constexpr const char* kPage = R"HTML(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>kiv node</title>
<style>
:root { --bg:#f5f6f8; --card:#fff; --ink:#1d2330; --mute:#6b7385; --line:#e2e5ea; --acc:#2f6fdf; --acc2:#d9822b; }
* { box-sizing: border-box; }
body { margin:0; font:14px/1.4 system-ui, -apple-system, "Segoe UI", sans-serif; background:var(--bg); color:var(--ink); }
header { padding:14px 22px; background:#1d2330; color:#fff; display:flex; flex-wrap:wrap; gap:6px 22px; align-items:baseline; }
header h1 { font-size:18px; margin:0; }
header .meta { color:#b8c0d0; font-size:12px; }
#state { margin-left:auto; font-size:12px; padding:2px 8px; border-radius:10px; background:#3b4456; }
#state.ok { background:#2e7d4f; } #state.bad { background:#b3362f; } #state.busy { background:#a8661d; }
main { padding:18px 22px; display:grid; gap:16px; }
.tiles { display:grid; grid-template-columns:repeat(auto-fill, minmax(150px, 1fr)); gap:12px; }
.tile, .card { background:var(--card); border:1px solid var(--line); border-radius:8px; padding:12px 14px; }
.tile .k { color:var(--mute); font-size:12px; text-transform:uppercase; letter-spacing:.04em; }
.tile .v { font-size:22px; white-space:nowrap; font-weight:600; margin-top:2px; font-variant-numeric:tabular-nums; }
.tile .s { color:var(--mute); font-size:12px; }
.plots { display:grid; grid-template-columns:repeat(auto-fit, minmax(280px, 1fr)); gap:12px; }
.card h2 { font-size:13px; margin:0 0 8px; color:var(--mute); text-transform:uppercase; letter-spacing:.04em; }
svg { width:100%; height:150px; display:block; }
svg text { font-size:10px; fill:var(--mute); }
table { width:100%; border-collapse:collapse; font-variant-numeric:tabular-nums; }
th, td { text-align:left; padding:4px 6px; border-bottom:1px solid var(--line); white-space:nowrap; }
th { color:var(--mute); font-weight:500; font-size:12px; }
td.h { font-family:ui-monospace, Menlo, Consolas, monospace; font-size:12px; }
.empty { color:var(--mute); font-style:italic; }
.bar { height:6px; background:var(--line); border-radius:3px; overflow:hidden; margin-top:6px; }
.bar > div { height:100%; background:var(--acc); width:0; }
.card { overflow-x:auto; }
.link { color:var(--acc); cursor:pointer; text-decoration:underline; }
#find { display:flex; gap:8px; flex-wrap:wrap; }
#q { flex:1 1 220px; min-width:0; padding:6px 8px; font:inherit; border:1px solid var(--line); border-radius:6px; }
#find button { padding:6px 14px; font:inherit; border:0; border-radius:6px; background:var(--acc); color:#fff; cursor:pointer; }
#lookup { margin-top:10px; }
#lookup td { white-space:normal; word-break:break-all; }
#lookup td:first-child { color:var(--mute); width:1%; white-space:nowrap; word-break:normal; padding-right:12px; }
@media (max-width: 560px) {
  header, main { padding:10px; }
  .plots { grid-template-columns:1fr; }
  .tiles { grid-template-columns:repeat(2, minmax(0, 1fr)); }
  .tile .v { font-size:18px; }
}
</style>
</head>
<body>
<header>
  <h1>kiv node</h1>
  <span class="meta" id="ident">connecting&hellip;</span>
  <span id="state">loading</span>
</header>
<main>
  <section class="card"><h2>Find</h2>
    <form id="find"><input id="q" autocomplete="off" spellcheck="false" placeholder="transfer id, block hash or height"><button type="submit">Find</button></form>
    <div id="lookup"></div>
  </section>
  <section class="tiles">
    <div class="tile"><div class="k">Height</div><div class="v"><span id="height">&ndash;</span></div><div class="s">head age <span id="headAge">&ndash;</span></div></div>
    <div class="tile"><div class="k">Peers</div><div class="v"><span id="peers">&ndash;</span></div><div class="s"><span id="peersInOut">&ndash;</span></div></div>
    <div class="tile"><div class="k">Mempool</div><div class="v"><span id="mempool">&ndash;</span></div><div class="s">transfers waiting</div></div>
    <div class="tile"><div class="k">Hashrate</div><div class="v"><span id="hashrate">&ndash;</span></div><div class="s">found <span id="found">&ndash;</span> &middot; accepted <span id="accepted">&ndash;</span></div></div>
    <div class="tile"><div class="k">Sync</div><div class="v"><span id="sync">&ndash;</span></div><div class="s">best peer <span id="bestPeer">&ndash;</span></div><div class="s"><span id="syncRate">&ndash;</span></div><div class="bar"><div id="syncBar"></div></div></div>
    <div class="tile"><div class="k">Bans</div><div class="v"><span id="bans">&ndash;</span></div><div class="s">refused blocks <span id="refusedBlocks">&ndash;</span> &middot; transfers <span id="refusedTxs">&ndash;</span></div></div>
    <div class="tile"><div class="k">Signatures</div><div class="v"><span id="sigRate">&ndash;</span></div><div class="s">checked per second</div></div>
    <div class="tile"><div class="k">Start-up</div><div class="v"><span id="startup">&ndash;</span></div><div class="s"><span id="startupDetail">&ndash;</span></div><div class="bar"><div id="startupBar"></div></div></div>
  </section>
  <section class="plots">
    <div class="card"><h2>Hashrate, last hour</h2><svg id="plotHash" viewBox="0 0 400 150" preserveAspectRatio="none"></svg></div>
    <div class="card"><h2>Height, last hour</h2><svg id="plotHeight" viewBox="0 0 400 150" preserveAspectRatio="none"></svg></div>
  </section>
  <section class="card"><h2>Recent blocks</h2>
    <table><thead><tr><th>Height</th><th>Hash</th><th>Transfers</th><th>Miner</th><th>Worker</th><th>Time (UTC)</th></tr></thead><tbody id="blocks"></tbody></table>
  </section>
  <section class="card"><h2>Mempool</h2>
    <table><thead><tr><th>Transfer</th><th>From</th><th>To</th><th>Amount</th><th>Fee (dravo)</th></tr></thead><tbody id="txs"></tbody></table>
  </section>
  <section class="card"><h2>Peers</h2>
    <table><thead><tr><th>Peer</th><th>Address</th><th>Side</th><th>Height</th><th>Connected</th></tr></thead><tbody id="peerRows"></tbody></table>
  </section>
</main>
<script>
"use strict";
const PERIOD_MS = 2000, WINDOW_S = 3600;
const hist = [];  // {t, hps, height}: the node's history first, then this page's own figures
let historyLoaded = false;
const $ = id => document.getElementById(id);
function set(id, v) { $(id).textContent = v; }
function short(s, n) { s = String(s || ""); return s.length > n ? s.slice(0, n) + "\u2026" : s; }
function num(v) { return Number.isFinite(v) ? v.toLocaleString("en-US", {maximumFractionDigits: 0}) : "\u2013"; }
function rate(v) {
  if (!Number.isFinite(v)) return "\u2013";
  const u = ["H/s", "kH/s", "MH/s", "GH/s"]; let i = 0;
  while (v >= 1000 && i < u.length - 1) { v /= 1000; i++; }
  return v.toFixed(i ? 2 : 0) + " " + u[i];
}
function age(s) {
  if (!Number.isFinite(s)) return "\u2013";
  if (s < 0) s = 0;
  if (s < 120) return Math.round(s) + " s";
  if (s < 7200) return Math.round(s / 60) + " min";
  return (s / 3600).toFixed(1) + " h";
}
// A counter's rate between two refreshes (NaN at the first).
const lastCount = {};
function perSecond(key, v) {
  const now = Date.now() / 1000, prev = lastCount[key];
  lastCount[key] = {t: now, v: v};
  return prev && now > prev.t && Number.isFinite(v) ? Math.max(0, (v - prev.v) / (now - prev.t)) : NaN;
}
// The text exposition format: "name{labels} value" lines; comments skipped.
function parseMetrics(text) {
  const m = {};
  for (const line of text.split("\n")) {
    if (!line || line[0] === "#") continue;
    const sp = line.lastIndexOf(" ");
    const key = line.slice(0, sp), v = line.slice(sp + 1);
    m[key] = v === "NaN" ? NaN : v === "+Inf" ? Infinity : v === "-Inf" ? -Infinity : Number(v);
  }
  return m;
}
function row(cells) {
  const tr = document.createElement("tr");
  for (const [text, cls] of cells) {
    const td = document.createElement("td");
    td.textContent = text;
    if (cls) td.className = cls;
    tr.appendChild(td);
  }
  return tr;
}
function fill(id, rows, cols, emptyText) {
  const body = $(id);
  body.replaceChildren(...rows);
  if (!rows.length) {
    const tr = document.createElement("tr"), td = document.createElement("td");
    td.colSpan = cols; td.className = "empty"; td.textContent = emptyText;
    tr.appendChild(td); body.appendChild(tr);
  }
}
function plot(id, key, color, fmt) {
  const svg = $(id), W = 400, H = 150, now = Date.now() / 1000;
  const pts = hist.filter(p => Number.isFinite(p[key]));
  const parts = [];
  if (pts.length) {
    let lo = Math.min(...pts.map(p => p[key])), hi = Math.max(...pts.map(p => p[key]));
    if (hi === lo) { hi += 1; lo = Math.max(0, lo - 1); }
    const x = t => (W * (t - (now - WINDOW_S)) / WINDOW_S).toFixed(1);
    const y = v => (H - 14 - (H - 28) * (v - lo) / (hi - lo)).toFixed(1);
    const d = pts.map((p, i) => (i ? "L" : "M") + x(p.t) + " " + y(p[key])).join(" ");
    parts.push(`<path d="${d}" fill="none" stroke="${color}" stroke-width="2" vector-effect="non-scaling-stroke"/>`);
    parts.push(`<text x="4" y="11">${fmt(hi)}</text><text x="4" y="${H - 2}">${fmt(lo)}</text>`);
  } else {
    parts.push(`<text x="4" y="${H / 2}">no figures yet</text>`);
  }
  svg.innerHTML = parts.join("");
}
// The node's own record of its figures: the charts hold the last hour even after a reload.
async function loadHistory() {
  const h = await getJSON("/history");
  const since = Date.now() / 1000 - WINDOW_S;
  for (let i = 0; i < h.t.length; i++) {
    if (h.t[i] < since) continue;
    hist.push({t: h.t[i], hps: h.hashrate[i] === null ? NaN : h.hashrate[i], height: h.height[i]});
  }
  historyLoaded = true;
}
function kv(rows) {
  const t = document.createElement("table");
  for (const [k, v, go] of rows) {
    const tr = document.createElement("tr"), a = document.createElement("td"), b = document.createElement("td");
    a.textContent = k; b.textContent = v;
    if (go) { b.className = "link"; b.onclick = () => lookup(go); }
    tr.append(a, b); t.appendChild(tr);
  }
  return t;
}
function showBlock(o) {
  const b = o.block;
  const rows = [["block", String(b.height)], ["hash", b.hash], ["previous", b.prevHash, b.height > 0 ? String(b.height - 1) : ""],
      ["time (UTC)", String(b.timestamp).replace("T", " ")], ["confirmations", String(o.confirmations)],
      ["miner", b.miner], ["worker", b.worker || "\u2013"], ["reward (dravo)", String(b.totalRewardDravo)],
      ["transfers", String(b.txCount)]];
  for (const id of (b.txIds || [])) rows.push(["transfer", id, id]);
  $("lookup").replaceChildren(kv(rows));
}
function showTx(o) {
  const t = o.tx || {};
  const rows = [["transfer", o.txId], ["state", o.state === "mempool" ? "waiting in the mempool" : "confirmed"]];
  if (o.state === "confirmed") rows.push(["block", String(o.height), String(o.height)], ["block hash", o.blockHash],
      ["confirmations", String(o.confirmations)]);
  if (o.tx) rows.push(["from", t.fromAddress], ["to", t.toAddress], ["amount", `${t.amount} ${t.symbol}`], ["fee (dravo)", String(t.feeDravo)]);
  else rows.push(["", "the block lists this id without carrying the transfer"]);
  $("lookup").replaceChildren(kv(rows));
}
function say(text) { const d = document.createElement("div"); d.className = "empty"; d.textContent = text; $("lookup").replaceChildren(d); }
// A transfer id or a block hash (64 hexadecimal digits) or a block height.
async function lookup(q) {
  q = String(q).trim();
  $("q").value = q;
  const get = async path => { const r = await fetch(path, {cache: "no-store"}); return {status: r.status, body: await r.json()}; };
  try {
    if (/^[0-9]+$/.test(q)) {
      const r = await get("/block/" + q);
      return r.status === 200 ? showBlock(r.body) : say(r.body.error || "not found");
    }
    if (!/^[0-9a-fA-F]{64}$/.test(q)) return say("a transfer id or block hash is 64 hexadecimal digits; a height is a number");
    const t = await get("/tx/" + q);
    if (t.status === 200) return showTx(t.body);
    const b = await get("/block/" + q);
    return b.status === 200 ? showBlock(b.body) : say("no transfer or block " + q.toLowerCase());
  } catch (e) {
    say("the node did not answer");
  }
}
$("find").addEventListener("submit", e => { e.preventDefault(); lookup($("q").value); });
// How far the page is wider than the window (0 when it fits), for layout checks.
function noteOverflow() {
  const d = document.documentElement;
  d.dataset.overflow = String(Math.max(0, d.scrollWidth - window.innerWidth));
}
async function getJSON(path) { const r = await fetch(path, {cache: "no-store"}); if (!r.ok) throw new Error(path + " " + r.status); return r.json(); }
async function getText(path) { const r = await fetch(path, {cache: "no-store"}); if (!r.ok) throw new Error(path + " " + r.status); return r.text(); }
// While the node loads its chain, "/status" and the other routes answer 503: the page then
// shows the load's progress from "/metrics", as the console's progress line does.
function showLoading(m) {
  const total = m["kiv_startup_blocks"], checked = m["kiv_startup_blocks_checked"];
  const secs = m["kiv_startup_duration_seconds"];
  const bps = secs > 0 ? checked / secs : 0;
  const whole = v => Number.isFinite(v) ? String(Math.round(v)) : "0";
  set("startup", total > 0 ? Math.floor(100 * checked / total) + " %" : "loading");
  set("startupDetail", `loading chain: ${whole(checked)}` + (total >= 0 ? ` of ${whole(total)}` : "") +
      ` blocks checked (${whole(bps)} blocks/s)`);
  $("startupBar").style.width = total > 0 ? (100 * checked / total).toFixed(1) + "%" : "0";
  set("ident", "loading chain\u2026");
  $("state").textContent = "loading chain"; $("state").className = "busy";
}
async function refresh() {
  try {
    const sr = await fetch("/status", {cache: "no-store"});
    if (sr.status === 503) { showLoading(parseMetrics(await getText("/metrics"))); return; }
    if (!sr.ok) throw new Error("/status " + sr.status);
    const [st, mt, pool] = await Promise.all([sr.json(), getText("/metrics"), getJSON("/mempool")]);
    const m = parseMetrics(mt);
    set("ident", `v${st.version} \u00b7 ${st.peerId} \u00b7 ${st.p2pProto} \u00b7 ${st.tlsCurve} + ${st.pqSigAlg}` +
        (st.listenAddr ? ` \u00b7 listening on ${st.listenAddr}` : ""));
    set("height", String(st.height));
    set("headAge", age(m["kiv_chain_head_age_seconds"]));
    set("peers", String(st.peerCount));
    set("peersInOut", `${num(m['kiv_peers{direction="inbound"}'])} in \u00b7 ${num(m['kiv_peers{direction="outbound"}'])} out`);
    set("mempool", String(st.mempoolCount));
    const hps = m["kiv_miner_hashrate_hashes_per_second"];
    set("hashrate", Number.isFinite(hps) ? rate(hps) : "not mining");
    set("found", num(m["kiv_miner_blocks_found_total"]));
    set("accepted", num(m["kiv_miner_blocks_accepted_total"]));
    const ratio = m["kiv_sync_progress_ratio"];
    set("sync", Number.isFinite(ratio) ? (ratio * 100).toFixed(ratio < 1 ? 1 : 0) + " %" : "\u2013");
    $("syncBar").style.width = Number.isFinite(ratio) ? (ratio * 100).toFixed(1) + "%" : "0";
    const best = m["kiv_sync_best_peer_height"];
    set("bestPeer", best >= 0 ? num(best) : "none");
    const target = m["kiv_sync_target_height"], left = m["kiv_sync_remaining_seconds"];
    set("syncRate", target >= 0 ? `${num(m["kiv_sync_blocks_per_second"])} blocks/s \u00b7 ${left > 0 ? age(left) : "\u2013"} left`
                                : "not syncing");
    set("bans", String(st.banCount));
    set("refusedBlocks", num(st.rejectedBlocks));
    set("refusedTxs", num(st.rejectedTxs));
    set("sigRate", num(perSecond("sig", m["kiv_signatures_verified_total"])));
    const total = m["kiv_startup_blocks"], checked = m["kiv_startup_blocks_checked"], secs = m["kiv_startup_duration_seconds"];
    set("startup", Number.isFinite(secs) ? secs.toFixed(1) + " s" : "\u2013");
    set("startupDetail", Number.isFinite(checked) ? `${num(checked)} of ${num(total)} blocks checked` : "\u2013");
    $("startupBar").style.width = total > 0 ? (100 * checked / total).toFixed(1) + "%" : "0";

    if (!historyLoaded) await loadHistory().catch(() => {});
    hist.push({t: Date.now() / 1000, hps: hps, height: st.height});
    while (hist.length && hist[0].t < Date.now() / 1000 - WINDOW_S) hist.shift();
    plot("plotHash", "hps", "#2f6fdf", rate);
    plot("plotHeight", "height", "#d9822b", v => num(v));

    const from = Math.max(0, st.height - 9);
    const bl = st.height >= 0 ? await getJSON(`/blocks?from=${from}&limit=10`) : {blocks: null};
    const blocks = (bl.blocks || []).slice().reverse();
    fill("blocks", blocks.map(b => {
      const tr = row([[String(b.height), "link"], [short(b.hash, 16), "h link"], [String(b.txCount)],
          [short(b.miner, 14), "h"], [short(b.worker, 16)], [String(b.timestamp).replace("T", " ").slice(0, 19)]]);
      tr.firstChild.onclick = tr.children[1].onclick = () => lookup(String(b.height));
      tr.children[1].title = b.hash;
      return tr;
    }), 6, "no blocks yet");
    fill("txs", (pool.txs || []).slice(0, 50).map(t => row([[short(t.txId, 16), "h"], [short(t.fromAddress, 14), "h"],
        [short(t.toAddress, 14), "h"], [`${t.amount} ${t.symbol}`], [String(t.feeDravo)]])), 5, "the mempool is empty");
    fill("peerRows", (st.peers || []).map(p => row([[short(p.peerId, 20), "h"], [p.remoteAddr], [p.inbound ? "inbound" : "outbound"],
        [String(p.height)], [String(p.connectedAt).replace("T", " ").slice(0, 19)]])), 5, "no peers connected");
    $("state").textContent = "live"; $("state").className = "ok";
    noteOverflow();
  } catch (e) {
    $("state").textContent = "unreachable"; $("state").className = "bad";
  }
}
refresh();
setInterval(refresh, PERIOD_MS);
if (location.hash.startsWith("#q=")) lookup(decodeURIComponent(location.hash.slice(3)));
</script>
</body>
</html>
)HTML";
}  // namespace

// Takes no node and reads no state, so the same document serves a loading and a running node; the
// script finds out which it is. The page is tied to the other routes by name only: it looks
// metrics up by their exact text, labels included, as in kiv_peers{direction="inbound"}. Renaming
// a metric or changing its labels therefore breaks nothing at build time; the lookup gives
// undefined, and the tile shows a dash or, for the hashrate, "not mining". Change such names here
// and where they are written together.
http::Response bridgePage() {
  // Only the content type and the body are set here; the other fields keep what http::Response
  // gives them. The script's own requests use no-store, so the figures are fetched anew even when
  // the document itself comes from a browser's cache.
  http::Response r;
  r.contentType = "text/html; charset=utf-8";
  // Copies the literal up to its terminating zero, so the page must not contain a zero byte.
  // Nothing is filled in on the way: every figure is computed in the browser. In a chart 400 units
  // wide that covers 3600 s, a sample 900 s old lies at x = 400 * 2700 / 3600 = 300; the highest
  // value is drawn at y = 14 and the lowest at y = 136. A flat line gets its range widened first,
  // so a constant height of 500 is scaled from 499 to 501 instead of dividing by zero.
  r.body = kPage;
  return r;
}

}  // namespace kiv
