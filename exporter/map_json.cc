// The map page's data: per group its layout and, per cell, the last round trip and the
// recent cycles' replies.
#include "exporter/map_json.h"

#include <chrono>
#include <cstdio>
#include <map>

#include "exporter/exposition.h"

namespace echoround::exporter {
namespace {

template <typename F>
void array(std::string& out, const char* name, const GroupSnapshot& g, F value) {
  out.append(",\"").append(name).append("\":[");
  for (std::size_t i = 0; i < g.targets.size(); ++i) {
    if (i != 0) out.push_back(',');
    value(out, g.targets[i]);
  }
  out.push_back(']');
}

void appendInt(std::string& out, std::int64_t v) {
  if (v < 0) {
    out.push_back('-');
    appendUint(out, static_cast<std::uint64_t>(-v));
  } else {
    appendUint(out, static_cast<std::uint64_t>(v));
  }
}

// The recent cycles' bits of a history mask (bit 0: the last cycle).
std::uint64_t recentOf(const std::atomic<std::uint64_t>& history) {
  return history.load(std::memory_order_relaxed) & ((std::uint64_t{1} << kRecentCycles) - 1);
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

void appendJSONString(std::string& out, std::string_view text) {
  out.push_back('"');
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (c == '"') {
      out.append("\\\"");
    } else if (c == '\\') {
      out.append("\\\\");
    } else if (b < 0x20 || c == '<' || c == '>' || c == '&' || b == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", b);
      out.append(buf);
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
}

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
    const GroupSnapshot& g = *gp;
    if (!firstGroup) out.push_back(',');
    firstGroup = false;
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
    appendJSONString(out, g.stats->lastError());
    if (layout) {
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
      // Host texts once each: a prefix's many cells share one.
      std::map<std::string, std::size_t> hostIndex;
      std::vector<const std::string*> hosts;
      for (const TargetInfo& t : g.targets) {
        if (hostIndex.emplace(t.host, hosts.size()).second) hosts.push_back(&t.host);
      }
      out.append(",\"hosts\":[");
      for (std::size_t i = 0; i < hosts.size(); ++i) {
        if (i != 0) out.push_back(',');
        appendJSONString(out, *hosts[i]);
      }
      out.push_back(']');
      array(out, "host", g, [&](std::string& o, const TargetInfo& t) {
        appendUint(o, hostIndex[t.host]);
      });
      array(out, "ip", g, [](std::string& o, const TargetInfo& t) { appendJSONString(o, t.ip); });
      array(out, "block", g, [](std::string& o, const TargetInfo& t) { appendUint(o, t.block); });
      array(out, "pos", g, [](std::string& o, const TargetInfo& t) { appendUint(o, t.pos); });
    }
    // Last round trip in microseconds; -1: no reply in the last cycle; -2: no cycle yet
    // (or no address).
    array(out, "rtt", g, [](std::string& o, const TargetInfo& t) {
      if (!t.state || t.state->requests.load(std::memory_order_relaxed) == 0) {
        o.append("-2");
        return;
      }
      const std::int64_t ns = t.state->lastRTTNs.load(std::memory_order_relaxed);
      appendInt(o, ns < 0 ? -1 : (ns + 500) / 1000);
    });
    // Replies in the recent cycles, as a bit mask (bit 0: the last cycle), and how many
    // recent cycles there were.
    array(out, "recent", g, [](std::string& o, const TargetInfo& t) {
      appendUint(o, t.state ? recentOf(t.state->history) : 0);
    });
    // The recent cycles that brought only a late reply (one that was not the target's
    // own for that cycle), as a mask like |recent|: neither a reply nor a round trip.
    array(out, "late", g, [](std::string& o, const TargetInfo& t) {
      appendUint(o, t.state ? recentOf(t.state->lateHistory) : 0);
    });
    array(out, "seen", g, [](std::string& o, const TargetInfo& t) {
      const std::uint64_t n = t.state ? t.state->requests.load(std::memory_order_relaxed) : 0;
      appendUint(o, n < kRecentCycles ? n : kRecentCycles);
    });
    array(out, "req", g, [](std::string& o, const TargetInfo& t) {
      appendUint(o, t.state ? t.state->requests.load(std::memory_order_relaxed) : 0);
    });
    array(out, "rep", g, [](std::string& o, const TargetInfo& t) {
      appendUint(o, t.state ? t.state->replies.load(std::memory_order_relaxed) : 0);
    });
    // Lookup errors of names, by cell index.
    out.append(",\"errors\":{");
    bool firstError = true;
    for (std::size_t i = 0; i < g.targets.size(); ++i) {
      const TargetInfo& t = g.targets[i];
      std::string err = t.state ? (t.name ? t.name->error() : "") : t.error;
      if (!t.state && err.empty()) err = "not resolved yet";
      if (err.empty()) continue;
      if (!firstError) out.push_back(',');
      firstError = false;
      out.push_back('"');
      appendUint(out, i);
      out.append("\":");
      appendJSONString(out, err);
    }
    out.append("}}");
  }
  out.append("]}\n");
  return out;
}

}  // namespace echoround::exporter
