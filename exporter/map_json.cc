// The map page's data: per group its layout and, per cell, the last round trip and the
// recent cycles' replies.
#include "exporter/map_json.h"

#include <chrono>
#include <cstdio>
#include <map>

#include "exporter/exposition.h"

namespace echoround::exporter {
namespace {

// "name":[value(0),value(1),...] over the group's targets.
template <typename F>
void array(std::string& out, const char* name, const GroupSnapshot& g, F value) {
  out.append(",\"").append(name).append("\":[");
  for (std::size_t i = 0; i < g.size(); ++i) {
    if (i != 0) out.push_back(',');
    value(out, i);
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
std::uint32_t recentOf(std::uint32_t history) { return history & ((1u << kRecentCycles) - 1); }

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
      out.append(",\"hosts\":[");
      for (std::size_t i = 0; i < g.hosts.size(); ++i) {
        if (i != 0) out.push_back(',');
        appendJSONString(out, g.hosts[i].text);
      }
      out.push_back(']');
      const TargetTable& t = *g.targets;
      array(out, "host", g, [&](std::string& o, std::size_t i) { appendUint(o, t.host(i)); });
      array(out, "ip", g, [&](std::string& o, std::size_t i) { appendJSONString(o, g.ip(i)); });
      array(out, "block", g, [&](std::string& o, std::size_t i) { appendUint(o, g.hostOf(i).block); });
      array(out, "pos", g, [&](std::string& o, std::size_t i) { appendUint(o, t.pos(i)); });
    }
    const TargetTable& t = *g.targets;
    // Last round trip in microseconds; -1: no reply in the last cycle; -2: no cycle yet
    // (or no address).
    array(out, "rtt", g, [&](std::string& o, std::size_t i) {
      appendInt(o, t.pinged(i) ? t.lastRTTMicros(i) : -2);
    });
    // Replies in the recent cycles, as a bit mask (bit 0: the last cycle), and how many
    // recent cycles there were.
    array(out, "recent", g, [&](std::string& o, std::size_t i) {
      appendUint(o, recentOf(t.repliedRecent(i)));
    });
    // The recent cycles that brought only a late reply (one that was not the target's
    // own for that cycle), as a mask like |recent|: neither a reply nor a round trip.
    array(out, "late", g, [&](std::string& o, std::size_t i) {
      appendUint(o, recentOf(t.lateRecent(i)));
    });
    array(out, "seen", g, [&](std::string& o, std::size_t i) {
      const std::uint64_t n = t.count(i, TargetTable::kRequests);
      appendUint(o, n < kRecentCycles ? n : kRecentCycles);
    });
    array(out, "req", g, [&](std::string& o, std::size_t i) {
      appendUint(o, t.count(i, TargetTable::kRequests));
    });
    array(out, "rep", g, [&](std::string& o, std::size_t i) {
      appendUint(o, t.count(i, TargetTable::kReplies));
    });
    // Lookup errors of names, by cell index.
    out.append(",\"errors\":{");
    bool firstError = true;
    for (std::size_t i = 0; i < g.size(); ++i) {
      const HostInfo& h = g.hostOf(i);
      std::string err = t.pinged(i) ? (h.name ? h.name->error() : "") : h.error;
      if (!t.pinged(i) && err.empty()) err = "not resolved yet";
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
