"""Chains as nodes hold them, read through the bridge API, and how two of them relate."""

from harness import http_json


def chain_hashes(api_url, height):
    """Hashes of the node's blocks 0..height (fewer when it stops answering)."""
    out, frm = [], 0
    while frm <= height:
        page = http_json("%s/blocks?from=%d&limit=200" % (api_url, frm), timeout=10)
        if not page or not page.get("blocks"):
            break
        out.extend(b["hash"] for b in page["blocks"])
        frm += len(page["blocks"])
    return out


def relation(ca, cb):
    """("same" | "prefix" | "fork", length of the common prefix) of two hash lists."""
    k = 0
    while k < min(len(ca), len(cb)) and ca[k] == cb[k]:
        k += 1
    if k == len(ca) == len(cb):
        return "same", k
    if k == min(len(ca), len(cb)):
        return "prefix", k
    return "fork", k
