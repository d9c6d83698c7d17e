// The map page's data: per group its layout and, per cell, a state; one cell's last
// cycles on demand.
#include "exporter/site/map_json.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <optional>

#include <arpa/inet.h>

#include "exporter/base/exposition.h"

namespace echoround::exporter {
namespace {

// The cells of each group that the data names as its worst: the page lists the worst of
// all groups, a screenful.
constexpr std::size_t kMapWorst = 10;

// A cell of a snapshot as the map reads it.
struct Cell {
  const std::string& host;
  std::string ip;  // "" for a name without an address
  std::uint32_t block;
  std::uint32_t pos;
  bool resolved;
  const HostInfo& info;
};

Cell cellOf(const GroupSnapshot& g, std::size_t i) {
  const HostInfo& h = g.hostOf(i);
  return Cell{h.text, g.ip(i), h.block, g.targets->pos(i), g.targets->pinged(i), h};
}

template <typename F>
void array(std::string& out, const char* name, const GroupSnapshot& g, F value) {
  out.append(",\"").append(name).append("\":[");
  for (std::size_t i = 0; i < g.size(); ++i) {
    if (i != 0) out.push_back(',');
    value(out, cellOf(g, i));
  }
  out.push_back(']');
}

// An IPv4 or IPv6 address as a number, for the addresses of a prefix's cells.
struct Address {
  bool v6 = false;
  std::uint64_t hi = 0;  // IPv6: the first 8 bytes
  std::uint64_t lo = 0;  // IPv6: the last 8 bytes; IPv4: the address

  // Adds |k|; false when the sum leaves the family's range.
  bool Add(std::int64_t k) {
    if (!v6) {
      const std::int64_t v = static_cast<std::int64_t>(lo) + k;
      if (v < 0 || v > 0xffffffffLL) return false;
      lo = static_cast<std::uint64_t>(v);
      return true;
    }
    const std::uint64_t before = lo;
    lo += static_cast<std::uint64_t>(k);
    if (k >= 0 && lo < before) return ++hi != 0;
    if (k < 0 && lo > before) return hi-- != 0;
    return true;
  }

  // Dotted quad; IPv6 in lowercase hexadecimal groups with the longest run of two or
  // more zero groups (the first of equal ones) written "::", as the page writes them.
  std::string Text() const {
    // Written by hand: the layout of a /16 writes 65,536 of them.
    std::string out;
    if (!v6) {
      for (int shift = 24; shift >= 0; shift -= 8) {
        appendUint(out, lo >> shift & 0xff);
        if (shift != 0) out.push_back('.');
      }
      return out;
    }
    unsigned g[8];
    for (int i = 0; i < 4; ++i) {
      g[i] = static_cast<unsigned>(hi >> (48 - 16 * i) & 0xffff);
      g[4 + i] = static_cast<unsigned>(lo >> (48 - 16 * i) & 0xffff);
    }
    int best = -1;
    int bestLen = 1;
    for (int i = 0; i < 8;) {
      int j = i;
      while (j < 8 && g[j] == 0) ++j;
      if (j - i > bestLen) {
        best = i;
        bestLen = j - i;
      }
      i = j == i ? i + 1 : j;
    }
    for (int i = 0; i < 8; ++i) {
      if (i == best) {
        out.append("::");
        i += bestLen - 1;
        continue;
      }
      if (!out.empty() && out.back() != ':') out.push_back(':');
      bool digits = false;
      for (int shift = 12; shift >= 0; shift -= 4) {
        const unsigned d = g[i] >> shift & 0xf;
        if (d == 0 && !digits && shift != 0) continue;
        digits = true;
        out.push_back("0123456789abcdef"[d]);
      }
    }
    return out;
  }
};

// A numeric address without a zone.
bool parseAddress(const std::string& text, Address* a) {
  std::uint8_t b[16];
  if (inet_pton(AF_INET, text.c_str(), b) == 1) {
    a->v6 = false;
    a->lo = std::uint64_t{b[0]} << 24 | std::uint64_t{b[1]} << 16 | std::uint64_t{b[2]} << 8 | b[3];
    return true;
  }
  if (inet_pton(AF_INET6, text.c_str(), b) != 1) return false;
  a->v6 = true;
  a->hi = a->lo = 0;
  for (int i = 0; i < 8; ++i) {
    a->hi = a->hi << 8 | b[i];
    a->lo = a->lo << 8 | b[8 + i];
  }
  return true;
}

// The most recent entries (up to kRecentCycles) of a history read oldest first.
struct Recent {
  std::size_t seen = 0;
  std::size_t replied = 0;  // with the target's own reply
  std::uint8_t last = CycleHistory::kLost;
};

Recent recentOf(const std::uint8_t* entries, std::size_t n) {
  Recent r;
  r.seen = std::min<std::size_t>(n, kRecentCycles);
  for (std::size_t i = n - r.seen; i < n; ++i)
    if (entries[i] >= CycleHistory::kFirstRTTCode) ++r.replied;
  if (n != 0) r.last = entries[n - 1];
  return r;
}

// A cell's place among the worst: by its cycles without a reply in the history, then
// its late replies, then its last round trip.
struct Ranked {
  std::uint32_t key = 0;  // lost << 16 | late << 8 | last entry
  std::uint32_t cell = 0;
  std::uint32_t cycles = 0;
};

Ranked rankOf(const std::uint8_t* entries, std::size_t n, std::size_t cell) {
  std::uint32_t lost = 0;
  std::uint32_t late = 0;
  for (std::size_t i = 0; i < n; ++i) {
    lost += entries[i] == CycleHistory::kLost;
    late += entries[i] == CycleHistory::kLate;
  }
  return Ranked{(lost << 16) | (late << 8) | entries[n - 1], static_cast<std::uint32_t>(cell),
                static_cast<std::uint32_t>(n)};
}

// A history entry for the page: the middle of a round trip's step in microseconds, -1
// for no reply, -2 for a late one.
void appendEntry(std::string& out, std::uint8_t code) {
  if (code == CycleHistory::kLost) {
    out.append("-1");
  } else if (code == CycleHistory::kLate) {
    out.append("-2");
  } else {
    const double ns = static_cast<double>(CycleHistory::StepNs(code)) *
                      std::pow(10.0, 0.5 / CycleHistory::kStepsPerDecade);
    appendUint(out, static_cast<std::uint64_t>(std::llround(ns / 1000)));
  }
}

std::string versionOf(const std::vector<std::shared_ptr<const GroupSnapshot>>& groups) {
  std::string v;
  for (const auto& g : groups) {
    if (!v.empty()) v.push_back('.');
    appendUint(v, g->version);
  }
  return v.empty() ? "0" : v;
}

}  // namespace

MapCell cellState(bool resolved, bool failing, const std::uint8_t* entries, std::size_t n) {
  if (!resolved) return MapCell::kUnresolved;
  if (n == 0) return failing ? MapCell::kFailed : MapCell::kNoData;
  // A late reply is none of the target's own: a loss, shown as what it is when it is
  // the last cycle's.
  const Recent r = recentOf(entries, n);
  if (r.last == CycleHistory::kLate) return MapCell::kLate;
  if (r.replied == 0) return MapCell::kDown;
  if (r.last == CycleHistory::kLost) return MapCell::kLostLast;
  if (r.replied < r.seen) return MapCell::kSomeLoss;
  // 1, 10 and 100 ms are bounds of round trip steps: a step's cells are all on one side.
  const std::int64_t ns = CycleHistory::StepNs(r.last);
  if (ns < 1000000) return MapCell::kFast;
  if (ns < 10000000) return MapCell::kOK;
  if (ns < 100000000) return MapCell::kSlow;
  return MapCell::kSlower;
}

bool mapCellJSON(const std::vector<std::shared_ptr<const GroupSnapshot>>& groups,
                 std::string_view group, std::string_view cell, std::string* out) {
  std::uint64_t index = 0;
  if (cell.empty() || cell.size() > 9) return false;
  for (const char c : cell) {
    if (c < '0' || c > '9') return false;
    index = index * 10 + static_cast<std::uint64_t>(c - '0');
  }
  for (const auto& gp : groups) {
    const GroupSnapshot& g = *gp;
    if (g.name != group) continue;
    if (index >= g.size()) return false;
    const Cell t = cellOf(g, index);
    out->assign("{\"group\":");
    appendJSONString(*out, g.name);
    out->append(",\"cell\":");
    appendUint(*out, index);
    out->append(",\"host\":");
    appendJSONString(*out, t.host);
    out->append(",\"ip\":");
    appendJSONString(*out, t.ip);
    out->append(",\"interval\":");
    appendDouble(*out, static_cast<double>(g.interval.count()) / 1000);
    // Replies first: the prober counts the request before the reply, so no read sees
    // more replies than requests.
    const std::uint64_t replies = g.targets->count(index, TargetTable::kReplies);
    const std::uint64_t requests = g.targets->count(index, TargetTable::kRequests);
    out->append(",\"req\":");
    appendUint(*out, requests);
    out->append(",\"rep\":");
    appendUint(*out, replies);
    out->append(",\"late\":");
    appendUint(*out, g.targets->count(index, TargetTable::kLate));
    // The last cycles, oldest first.
    out->append(",\"history\":[");
    std::uint8_t entries[kHistoryCycles];
    const std::size_t n = t.resolved ? g.targets->history(index, requests, entries) : 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (i != 0) out->push_back(',');
      appendEntry(*out, entries[i]);
    }
    out->append("]}\n");
    return true;
  }
  return false;
}

namespace {

// A group's figures: its name, interval, timeout, cycles, overruns, the last cycle's
// time and its error.
void appendGroupFigures(std::string& out, const GroupSnapshot& g, const std::string& lastError) {
  out.append("{\"name\":");
  appendJSONString(out, g.name);
  out.append(",\"interval\":");
  appendDouble(out, static_cast<double>(g.interval.count()) / 1000);
  out.append(",\"timeout\":");
  appendDouble(out, static_cast<double>(g.timeout.count()) / 1000);
  out.append(",\"cycles\":");
  appendUint(out, g.stats->cycles.load(std::memory_order_relaxed));
  out.append(",\"overruns\":");
  appendUint(out, g.stats->overruns.load(std::memory_order_relaxed));
  out.append(",\"cycleSeconds\":");
  appendDouble(out, static_cast<double>(g.stats->lastCycleNs.load()) / 1e9);
  out.append(",\"error\":");
  appendJSONString(out, lastError);
}

// The group's blocks: each one's title, width and height.
void appendBlocks(std::string& out, const GroupSnapshot& g) {
  out.append(",\"blocks\":[");
  for (std::size_t b = 0; b < g.blocks.size(); ++b) {
    if (b != 0) out.push_back(',');
    out.append("{\"title\":");
    appendJSONString(out, g.blocks[b].title);
    out.append(",\"w\":");
    appendUint(out, g.blocks[b].width);
    out.append(",\"h\":");
    appendUint(out, g.blocks[b].height);
    out.push_back('}');
  }
  out.push_back(']');
}

void appendHosts(std::string& out, const GroupSnapshot& g) {
  // Host texts once each: a prefix's many cells share one.
  std::map<std::string, std::size_t> hostIndex;
  std::vector<const std::string*> hosts;
  std::vector<std::size_t> hostOf;  // by cell
  hostOf.reserve(g.size());
  for (std::size_t ci = 0; ci < g.size(); ++ci) {
    const Cell t = cellOf(g, ci);
    // Cells of one prefix follow each other.
    if (!hostOf.empty() && t.host == *hosts[hostOf.back()]) {
      hostOf.push_back(hostOf.back());
      continue;
    }
    auto [it, added] = hostIndex.emplace(t.host, hosts.size());
    if (added) hosts.push_back(&t.host);
    hostOf.push_back(it->second);
  }
  out.append(",\"hosts\":[");
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    if (i != 0) out.push_back(',');
    appendJSONString(out, *hosts[i]);
  }
  out.push_back(']');
  out.append(",\"host\":[");
  for (std::size_t i = 0; i < hostOf.size(); ++i) {
    if (i != 0) out.push_back(',');
    appendUint(out, hostOf[i]);
  }
  out.push_back(']');
}

void appendAddresses(std::string& out, const GroupSnapshot& g) {
  // A prefix block's first address: its cell k is that address plus k (null in "ip",
  // so that a /16 does not send 65,536 addresses). Set from the block's first member
  // with an address (a cell whose host is the block's title); a cell whose address
  // does not follow is sent as it is, and so are the group's other hosts.
  std::vector<std::optional<Address>> first(g.blocks.size());
  std::vector<bool> firstSet(g.blocks.size(), false);
  const auto member = [&](const Cell& t) {
    return t.block < g.blocks.size() && !t.ip.empty() && t.host == g.blocks[t.block].title;
  };
  for (std::size_t ci = 0; ci < g.size(); ++ci) {
    const Cell t = cellOf(g, ci);
    if (!member(t) || firstSet[t.block]) continue;
    firstSet[t.block] = true;
    Address a;
    if (parseAddress(t.ip, &a) && a.Add(-static_cast<std::int64_t>(t.pos))) first[t.block] = a;
  }
  out.append(",\"first\":[");
  for (std::size_t b = 0; b < first.size(); ++b) {
    if (b != 0) out.push_back(',');
    if (first[b]) {
      appendJSONString(out, first[b]->Text());
    } else {
      out.append("null");
    }
  }
  out.push_back(']');
  array(out, "ip", g, [&](std::string& o, const Cell& t) {
    if (member(t) && first[t.block]) {
      Address a = *first[t.block];
      if (a.Add(t.pos) && a.Text() == t.ip) {
        o.append("null");
        return;
      }
    }
    appendJSONString(o, t.ip);
  });
}

void appendRuns(std::string& out, const GroupSnapshot& g) {
  // The cells' places as runs of consecutive places in one block: [block, first
  // place, cells, ...].
  out.append(",\"runs\":[");
  const TargetTable& cells = *g.targets;
  for (std::size_t i = 0; i < g.size();) {
    std::size_t j = i + 1;
    while (j < g.size() && g.hostOf(j).block == g.hostOf(i).block &&
           cells.pos(j) == cells.pos(i) + (j - i))
      ++j;
    if (i != 0) out.push_back(',');
    appendUint(out, g.hostOf(i).block);
    out.push_back(',');
    appendUint(out, cells.pos(i));
    out.push_back(',');
    appendUint(out, j - i);
    i = j;
  }
  out.push_back(']');
}

void appendStates(std::string& out, const GroupSnapshot& g, bool failing) {
  // The cells' states, one character each (MapCell), and the cells of the group that
  // lost the most in the last cycles.
  out.append(",\"state\":\"");
  std::vector<Ranked> ranked;
  {
    std::uint8_t entries[kHistoryCycles];
    const TargetTable& table = *g.targets;
    for (std::size_t i = 0; i < g.size(); ++i) {
      const bool resolved = table.pinged(i);
      const std::uint64_t requests = table.count(i, TargetTable::kRequests);
      const std::size_t n = resolved ? table.history(i, requests, entries) : 0;
      out.push_back(static_cast<char>(cellState(resolved, failing, entries, n)));
      if (n != 0) ranked.push_back(rankOf(entries, n, i));
    }
  }
  out.push_back('"');
  const std::size_t worst = std::min(ranked.size(), kMapWorst);
  std::partial_sort(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(worst),
                    ranked.end(), [](const Ranked& a, const Ranked& b) {
                      return a.key != b.key ? a.key > b.key : a.cell < b.cell;
                    });
  // [cell, cycles without a reply, cycles with a late one, cycles in the history]
  out.append(",\"worst\":[");
  for (std::size_t k = 0; k < worst; ++k) {
    if (k != 0) out.push_back(',');
    out.push_back('[');
    appendUint(out, ranked[k].cell);
    out.push_back(',');
    appendUint(out, ranked[k].key >> 16);
    out.push_back(',');
    appendUint(out, (ranked[k].key >> 8) & 0xff);
    out.push_back(',');
    appendUint(out, ranked[k].cycles);
    out.push_back(']');
  }
  out.push_back(']');
}

void appendErrors(std::string& out, const GroupSnapshot& g) {
  // Lookup errors of names, by cell index.
  out.append(",\"errors\":{");
  bool firstError = true;
  for (std::size_t i = 0; i < g.size(); ++i) {
    const HostInfo& h = g.hostOf(i);
    const bool resolved = g.targets->pinged(i);
    std::string err = resolved ? (h.name ? h.name->error() : "") : h.error;
    if (!resolved && err.empty()) err = "not resolved yet";
    if (err.empty()) continue;
    if (!firstError) out.push_back(',');
    firstError = false;
    out.push_back('"');
    appendUint(out, i);
    out.append("\":");
    appendJSONString(out, err);
  }
}

// One group's entry, with its layout (blocks, hosts, addresses, places) when |layout|.
void appendGroup(std::string& out, const GroupSnapshot& g, bool layout) {
  const std::string lastError = g.stats->lastError();
  appendGroupFigures(out, g, lastError);
  if (layout) {
    appendBlocks(out, g);
    appendHosts(out, g);
    appendAddresses(out, g);
    appendRuns(out, g);
  }
  appendStates(out, g, !lastError.empty());
  appendErrors(out, g);
  out.append("}}");
}

}  // namespace

std::string mapJSON(const std::vector<std::shared_ptr<const GroupSnapshot>>& groups,
                    std::string_view knownVersion) {
  const std::string version = versionOf(groups);
  const bool layout = knownVersion != version;
  std::string out = "{\"version\":";
  appendJSONString(out, version);
  out.append(",\"layout\":").append(layout ? "true" : "false");
  out.append(",\"groups\":[");
  bool firstGroup = true;
  for (const auto& gp : groups) {
    if (!firstGroup) out.push_back(',');
    firstGroup = false;
    appendGroup(out, *gp, layout);
  }
  out.append("]}\n");
  return out;
}

}  // namespace echoround::exporter
