// Lookups of the bridge API: a transfer by its id ("/tx/ID") and a block by its hash or
// height ("/block/HASH", "/block/HEIGHT"), read from the chain store's id index and file.
#pragma once

#include "net/http_server.hpp"

namespace kiv {

class P2PNode;

namespace bridge {

// The path's last segment: the transfer on the chain (its block's hash and height, and the
// confirmations), else the one waiting in the mempool, else 404.
http::Response lookupTx(P2PNode& node, const http::Request& req);
// The block on the chain with that hash (64 hexadecimal digits) or at that height
// (decimal digits), with its confirmations; else 404.
http::Response lookupBlock(P2PNode& node, const http::Request& req);

}  // namespace bridge
}  // namespace kiv
