// A group's composition: its map blocks, hosts and targets in the shard, the count of
// targets a configuration makes, and the key that tells when a composition changed.
#include "exporter/groups/composition.h"

#include <algorithm>

#include "exporter/base/exposition.h"

namespace echoround::exporter {
namespace {

constexpr std::uint32_t kRowWidth = 256;

std::uint32_t rowsOf(std::uint64_t cells, std::uint32_t width) {
  return width == 0 ? 0 : static_cast<std::uint32_t>((cells + width - 1) / width);
}

}  // namespace

std::string addressesText(const std::vector<std::shared_ptr<const IPAddress>>& all) {
  std::string out;
  for (const auto& a : all) out += a->String() + ' ';
  return out;
}

GroupComposition composeGroup(const GroupConfig& g, const Shard& shard, const NameLookup& lookup) {
  GroupComposition c;
  auto layout = std::make_shared<TargetLayout>();
  // At most this many targets (before the shard filter): the vectors are made once, not
  // grown, so that no freed copy of a large one is left behind in the heap.
  std::size_t most = 0;
  for (const HostSpec& h : g.hosts) {
    const NameResult* r = h.kind == HostKind::kName ? lookup(nameIdentity(h.text)) : nullptr;
    most += h.kind == HostKind::kPrefix ? h.count : r != nullptr ? std::max<std::size_t>(r->all.size(), 1) : 1;
  }
  layout->records.reserve(most);
  layout->host.reserve(most);
  layout->pos.reserve(most);
  constexpr std::uint32_t kNoBlock = UINT32_MAX;
  std::uint32_t rowsBlock = kNoBlock;
  std::uint32_t rowCells = 0;
  auto addTarget = [&](IPAddress addr, std::uint32_t pos) {
    layout->records.push_back(std::move(addr));
    layout->host.push_back(static_cast<std::uint32_t>(c.hosts.size() - 1));
    layout->pos.push_back(pos);
  };
  for (const HostSpec& h : g.hosts) {
    HostInfo host;
    host.text = h.text;
    host.prefix = h.kind == HostKind::kPrefix;
    if (!h.labels.empty()) {
      // The host's own labels (from a file_sd entry) and the group's that it does not set.
      std::vector<std::pair<std::string, std::string>> merged = h.labels;
      for (const auto& pair : g.labels) {
        const bool own = std::any_of(h.labels.begin(), h.labels.end(),
                                     [&](const auto& x) { return x.first == pair.first; });
        if (!own) merged.push_back(pair);
      }
      std::sort(merged.begin(), merged.end());
      host.labels = labelPairs(merged);
    }
    if (host.prefix) {
      host.block = static_cast<std::uint32_t>(c.blocks.size());
      c.hosts.push_back(std::move(host));
      Block b;
      b.title = h.text;
      b.width = static_cast<std::uint32_t>(std::min<std::uint64_t>(h.count, kRowWidth));
      b.height = rowsOf(h.count, b.width);
      c.blocks.push_back(std::move(b));
      // An IPv4 prefix of 4 addresses or more: its network and broadcast addresses are
      // no hosts, unless the group asks for them. Their cells stay empty.
      const bool ends = h.base.ip.size() == 4 && h.prefixLen <= 30 && !g.includeNetworkBroadcast;
      for (std::uint64_t i = 0; i < h.count; ++i) {
        if (ends && (i == 0 || i + 1 == h.count)) continue;
        IPAddress addr = prefixMember(h, i);
        if (!inShard(addr.String(), shard)) continue;
        addTarget(std::move(addr), static_cast<std::uint32_t>(i));
      }
      continue;
    }
    // Cells keep their place whatever the shard, like the cells of a prefix: the maps of
    // the shards of one set line up.
    if (rowsBlock == kNoBlock) {
      rowsBlock = static_cast<std::uint32_t>(c.blocks.size());
      Block b;
      b.title = g.name;
      c.blocks.push_back(std::move(b));
    }
    host.block = rowsBlock;
    if (h.kind == HostKind::kAddress) {
      const std::uint32_t pos = rowCells++;
      if (!inShard(h.base.String(), shard)) continue;
      c.hosts.push_back(std::move(host));
      addTarget(h.base, pos);
      continue;
    }
    const std::string identity = nameIdentity(h.text);
    const NameResult* r = lookup(identity);
    // A name of a group that pings every address has a cell per address, the first
    // address's where the others have the name's one cell.
    const std::size_t cells = g.allAddresses && r != nullptr && r->all.size() > 1 ? r->all.size() : 1;
    const std::uint32_t first = rowCells;
    rowCells += static_cast<std::uint32_t>(cells);
    if (!inShard(identity, shard)) continue;
    if (r != nullptr) {
      host.name = r->state;
      host.error = r->error;
    }
    if (!host.name) host.name = std::make_shared<NameState>();
    c.hosts.push_back(std::move(host));
    for (std::size_t i = 0; i < cells; ++i) {
      const std::shared_ptr<const IPAddress>& addr = cells > 1 ? r->all[i] : (r ? r->addr : nullptr);
      addTarget(addr ? *addr : IPAddress{}, first + static_cast<std::uint32_t>(i));
    }
  }
  if (rowsBlock != kNoBlock) {
    Block& b = c.blocks[rowsBlock];
    b.width = std::min(rowCells, kRowWidth);
    b.height = rowsOf(rowCells, b.width);
  }
  if (layout->records.size() < most) {  // a shard took a part
    layout->records.shrink_to_fit();
    layout->host.shrink_to_fit();
    layout->pos.shrink_to_fit();
  }
  c.layout = std::move(layout);
  return c;
}

std::uint64_t countTargets(const Config& config, const Shard& shard) {
  std::uint64_t n = 0;
  for (const GroupConfig& g : config.groups) {
    for (const HostSpec& h : g.hosts) {
      if (h.kind != HostKind::kPrefix) {
        n += inShard(h.kind == HostKind::kName ? nameIdentity(h.text) : h.base.String(), shard) ? 1u : 0u;
        continue;
      }
      const bool ends = h.base.ip.size() == 4 && h.prefixLen <= 30 && !g.includeNetworkBroadcast;
      if (shard.n <= 1) {
        n += h.count - (ends ? 2 : 0);
        continue;
      }
      for (std::uint64_t i = ends ? 1 : 0; i < h.count - (ends ? 1 : 0); ++i)
        n += inShard(prefixMember(h, i).String(), shard) ? 1u : 0u;
    }
  }
  return n;
}

std::string compositionKey(const GroupConfig& g, const NameLookup& lookup) {
  std::string key = g.name + '\n' + (g.includeNetworkBroadcast ? 'b' : '-') +
                    (g.allAddresses ? 'a' : '-') + '\n';
  for (const HostSpec& h : g.hosts) {
    key += h.text;
    key += '\n';
    // A host's own labels, and the group's they are merged with.
    for (const auto& [name, value] : h.labels) key += name + '=' + value + '\n';
    if (!h.labels.empty())
      for (const auto& [name, value] : g.labels) key += '+' + name + '=' + value + '\n';
    if (h.kind != HostKind::kName) continue;
    const NameResult* r = lookup(nameIdentity(h.text));
    if (r == nullptr) continue;
    key += addressesText(r->all) + '\n' + r->error + '\n';
  }
  return key;
}

}  // namespace echoround::exporter
