#include "driver/options.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string_view>
#include <variant>

#include "core/error.hpp"
#include "core/json_write.hpp"
#include "core/text.hpp"

namespace kiv::driver {

namespace {

enum class Kind { Text, Integer, Number, Switch };

struct OptionDef {
  const char* name;
  Kind kind;
  std::variant<std::string Options::*, int64_t Options::*, double Options::*, bool Options::*> member;
  std::string help;
};

// The options in the order of definition; the usage text lists them in this order.
std::vector<OptionDef> optionTable(const Deployment& d) {
  return {
      {"address", Kind::Text, &Options::address, "kiv wallet address for mining payouts"},
      {"worker", Kind::Text, &Options::worker, "worker name"},
      {"threads", Kind::Integer, &Options::threads, "CPU threads"},
      {"endpoint", Kind::Text, &Options::endpoint, "kivchain hub URL (alias for --hub)"},
      {"hub", Kind::Text, &Options::hub, "kivchain hub URL (default " + d.hubURL + ")"},
      {"no-hub", Kind::Switch, &Options::noHub, "pure autonomous P2P mode (zero HTTP hub dependency)"},
      {"no-follow-hub", Kind::Switch, &Options::noFollowHub,
       "keep this node's chain when the hub's chain parts from it (default: follow the hub)"},
      {"public", Kind::Switch, &Options::isPublic, "accept inbound PQ-TLS P2P connections"},
      {"listen", Kind::Text, &Options::listen, "P2P listen address when --public is set"},
      {"advertise", Kind::Text, &Options::advertise, "public host:port advertised to P2P peers"},
      {"peers", Kind::Text, &Options::peers, "comma-separated extra P2P peers (host:port,...)"},
      {"seeds", Kind::Text, &Options::seeds, "comma-separated bootstrap seed peers"},
      {"data-dir", Kind::Text, &Options::dataDir, "local chain and peers directory"},
      {"genesis-hash", Kind::Text, &Options::genesisHash, "expected genesis #0 block hash"},
      {"finality-depth", Kind::Integer, &Options::finalityDepth, "finality checkpoint depth in blocks"},
      {"min-fee", Kind::Number, &Options::minFee, "minimum P2P transaction fee in dravo"},
      {"mine-diff-bits", Kind::Number, &Options::mineDiffBits,
       "override PoW difficulty bits in autonomous P2P mode (0 = auto from chain)"},
      {"seed-only", Kind::Switch, &Options::seedOnly, "run as a non-mining P2P seed and relay node"},
      {"bridge-api", Kind::Text, &Options::bridgeAPI,
       "optional localhost HTTP control/status API (e.g. 127.0.0.1:3091)"},
      {"lang", Kind::Text, &Options::lang, "UI language (ru/en)"},
      {"json", Kind::Switch, &Options::json, "emit newline-delimited JSON status events"},
      {"version", Kind::Switch, &Options::version, "print version and exit"},
      {"quiet", Kind::Switch, &Options::quiet, "no per-block console lines (JSON events are unchanged)"},
      {"hub-ca", Kind::Text, &Options::hubCA, "PEM file of a private hub's CA, trusted beside the system's"},
  };
}

Options defaultOptions(const Deployment& d) {
  Options o;
  o.seeds = d.seeds;
  o.genesisHash = d.genesisHash;
  return o;
}

bool isDigitIn(char c, int base) {
  int v;
  if (c >= '0' && c <= '9') v = c - '0';
  else if (c >= 'a' && c <= 'z') v = c - 'a' + 10;
  else if (c >= 'A' && c <= 'Z') v = c - 'A' + 10;
  else return false;
  return v < base;
}

// Underscores may only separate digits, or follow a base prefix.
bool underscoresOK(std::string_view s) {
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) i = 1;
  bool hex = false;
  if (s.size() - i >= 2 && s[i] == '0') {
    char p = s[i + 1] | 0x20;
    if (p == 'b' || p == 'o' || p == 'x') {
      hex = p == 'x';
      i += 2;
      saw = '0';
    }
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && isDigitIn(c, 16))) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// Signed 64-bit integer with an optional base prefix (0x, 0o, 0b, or a leading 0 for
// octal) and underscores between digits.
std::optional<std::string> parseInt(std::string_view s, int64_t& out) {
  std::string_view t = s;
  bool neg = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    neg = t[0] == '-';
    t.remove_prefix(1);
  }
  if (t.empty()) return "parse error";
  int base = 10;
  if (t[0] == '0') {
    base = 8;
    if (t.size() >= 3) {
      char p = t[1] | 0x20;
      if (p == 'b' || p == 'o' || p == 'x') {
        base = p == 'b' ? 2 : p == 'o' ? 8 : 16;
        t.remove_prefix(2);
      }
    }
  }
  const unsigned __int128 cap = (unsigned __int128)1 << 64;
  unsigned __int128 v = 0;
  bool underscores = false;
  for (char c : t) {
    if (c == '_') {
      underscores = true;
      continue;
    }
    if (!isDigitIn(c, base)) return "parse error";
    int dv = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    v = v * base + dv;
    if (v > cap) v = cap;  // saturate; the range is checked below
  }
  if (underscores && !underscoresOK(s)) return "parse error";
  unsigned __int128 limit = neg ? (unsigned __int128)1 << 63 : ((unsigned __int128)1 << 63) - 1;
  if (v > limit) return "value out of range";
  out = neg ? static_cast<int64_t>(-static_cast<__int128>(v)) : static_cast<int64_t>(v);
  return std::nullopt;
}

std::optional<std::string> parseNumber(std::string_view s, double& out) {
  if (s.empty() || s.find('_') != std::string_view::npos || s.find('(') != std::string_view::npos)
    return "parse error";
  char c0 = s[0];
  if (!(c0 == '+' || c0 == '-' || c0 == '.' || (c0 >= '0' && c0 <= '9') || c0 == 'i' || c0 == 'I' || c0 == 'n' ||
        c0 == 'N'))
    return "parse error";
  std::string buf(s);
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(buf.c_str(), &end);
  if (end != buf.c_str() + buf.size()) return "parse error";
  if (errno == ERANGE && std::isinf(v)) return "value out of range";
  out = v;
  return std::nullopt;
}

std::optional<bool> parseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::nullopt;
}

std::string quoted(std::string_view s) {
  std::string q;
  json::appendString(q, s);
  return q;
}

}  // namespace

ParseResult parseOptions(const std::vector<std::string>& args, const Deployment& d) {
  ParseResult r;
  r.options = defaultOptions(d);
  auto table = optionTable(d);
  auto fail = [&](std::string msg) {
    r.kind = ParseResult::Kind::Error;
    r.message = std::move(msg);
    return r;
  };
  for (size_t i = 0; i < args.size();) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') return fail("unexpected argument " + quoted(s) + ": kiv-node takes options only");
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // lone "--": nothing may follow it
        if (i + 1 < args.size())
          return fail("unexpected argument " + quoted(args[i + 1]) + ": kiv-node takes options only");
        break;
      }
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s);
    ++i;
    bool hasValue = false;
    std::string value;
    if (auto eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    const OptionDef* def = nullptr;
    for (const auto& o : table)
      if (name == o.name) def = &o;
    if (!def) {
      if (name == "help" || name == "h") {
        r.kind = ParseResult::Kind::Help;
        return r;
      }
      return fail("flag provided but not defined: -" + name);
    }
    r.given.push_back(name);
    if (def->kind == Kind::Switch) {
      bool v = true;
      if (hasValue) {
        auto b = parseBool(value);
        if (!b) return fail("invalid boolean value " + quoted(value) + " for -" + name + ": parse error");
        v = *b;
      }
      r.options.*std::get<bool Options::*>(def->member) = v;
      continue;
    }
    if (!hasValue) {
      if (i >= args.size()) return fail("flag needs an argument: -" + name);
      value = args[i++];
    }
    std::optional<std::string> err;
    switch (def->kind) {
      case Kind::Text:
        r.options.*std::get<std::string Options::*>(def->member) = value;
        break;
      case Kind::Integer: {
        int64_t v = 0;
        err = parseInt(value, v);
        if (!err) r.options.*std::get<int64_t Options::*>(def->member) = v;
        break;
      }
      case Kind::Number: {
        double v = 0;
        err = parseNumber(value, v);
        if (!err) r.options.*std::get<double Options::*>(def->member) = v;
        break;
      }
      case Kind::Switch:
        break;
    }
    if (err) return fail("invalid value " + quoted(value) + " for flag -" + name + ": " + *err);
  }
  return r;
}

std::string usageText(const Deployment& d) {
  Options def = defaultOptions(d);
  std::string out = "Usage of kiv-node:\n";
  for (const auto& o : optionTable(d)) {
    out += "  -";
    out += o.name;
    std::string dflt;
    switch (o.kind) {
      case Kind::Text: {
        out += " string";
        const std::string& v = def.*std::get<std::string Options::*>(o.member);
        if (!v.empty()) dflt = quoted(v);
        break;
      }
      case Kind::Integer: {
        out += " int";
        int64_t v = def.*std::get<int64_t Options::*>(o.member);
        if (v != 0) dflt = std::to_string(v);
        break;
      }
      case Kind::Number: {
        out += " float";
        double v = def.*std::get<double Options::*>(o.member);
        if (v != 0) json::appendDouble(dflt, v);
        break;
      }
      case Kind::Switch:
        break;  // off by default
    }
    out += "\n    \t" + o.help;
    if (!dflt.empty()) out += " (default " + dflt + ")";
    out += "\n";
  }
  return out;
}

std::vector<std::string> splitCSV(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t comma = s.find(',', start);
    std::string_view piece = s.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    piece = trimSpace(piece);
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

}  // namespace kiv::driver
