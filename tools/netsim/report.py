"""The run's table for the terminal, and its picture: propagation per block, and the hosts
over time (on the highest head, on other heads, not answering) with the phases marked."""


def table(rows):
    head = ("scenario", "figure", "value", "goal", "verdict")
    w = [max(len(str(r[k])) for r in list(rows) + [head]) for k in range(5)]
    line = "  ".join("%-*s" % (w[k], head[k]) for k in range(5))
    out = [line, "  ".join("-" * w[k] for k in range(5))]
    last = None
    for r in rows:
        cells = [r[0] if r[0] != last else ""] + [str(x) for x in r[1:]]
        last = r[0]
        out.append("  ".join("%-*s" % (w[k], cells[k]) for k in range(5)).rstrip())
    return "\n".join(out)


def picture(path, sim, args):
    """Writes the PNG; returns "" or why it could not."""
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return "python3-matplotlib is not installed"
    props = getattr(sim, "block_props", [])
    fig, (ax1, ax2) = plt.subplots(2, 1, figsize=(11, 8))
    fig.suptitle("%d hosts, %d miners, links %s, loss %g %%" % (
        args.nodes, len(sim.miner_ids), "%g ± %g ms" % (args.delay_ms, args.jitter_ms) if args.delay_ms else
        "without delay", args.loss))
    if props:
        hs = [p[0] for p in props]
        ax1.plot(hs, [p[2] for p in props], "o-", ms=3, label="every host")
        ax1.plot(hs, [p[3][len(p[3]) // 2] for p in props], ".-", ms=3, label="half the hosts")
        ax1.plot(hs, [p[3][max(0, int(len(p[3]) * 0.9) - 1)] for p in props], ".-", ms=3, label="90 % of the hosts")
        ax1.axhline(args.max_block_p99, color="red", lw=0.8, ls="--", label="goal (p99)")
    ax1.set_xlabel("block height")
    ax1.set_ylabel("seconds after it first appeared")
    ax1.set_title("block propagation while mining and relaying")
    ax1.legend(loc="upper right", fontsize=8)
    ax1.grid(alpha=0.3)

    with sim.watcher.lock:
        tls = [list(tl) for tl in sim.watcher.timeline]
    t_end = max((tl[-1][0] for tl in tls if tl), default=0)
    step = 0.5
    ts, top_n, other_n, none_n, hts = [], [], [], [], []
    idx = [0] * len(tls)
    cur = [None] * len(tls)
    t = 0.0
    while t <= t_end:
        for i, tl in enumerate(tls):
            while idx[i] < len(tl) and tl[idx[i]][0] <= t:
                cur[i] = tl[idx[i]]
                idx[i] += 1
        known = [c for c in cur if c is not None]
        top = max((c[1] for c in known), default=None)
        heads = {}
        for c in known:
            heads[c[2]] = heads.get(c[2], 0) + 1
        best = max(heads.values()) if heads else 0
        ts.append(t)
        top_n.append(best)
        other_n.append(len(known) - best)
        none_n.append(len(tls) - len(known))
        hts.append(top if top is not None else 0)
        t += step
    ax2.stackplot(ts, top_n, other_n, none_n, labels=["on the most common head", "on other heads", "not answering"],
                  colors=["#4c9a2a", "#e0a030", "#bbbbbb"], alpha=0.85)
    ax2.set_xlabel("seconds into the run")
    ax2.set_ylabel("hosts")
    ax2.set_ylim(0, len(tls))
    ax3 = ax2.twinx()
    ax3.plot(ts, hts, color="black", lw=0.8, label="highest height")
    ax3.set_ylabel("highest height")
    for k, (tm, label) in enumerate(sim.marks):
        ax2.axvline(tm, color="blue", lw=0.7, ls=":")
        # Staggered, so that the labels of phases that follow closely stay readable.
        ax2.text(tm, len(tls) * (0.98 - 0.06 * (k % 3)), " " + label, fontsize=7, va="top", color="blue")
    ax2.set_title("hosts over time")
    ax2.legend(loc="lower left", fontsize=8)
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    plt.close(fig)
    return ""
