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

namespace {

// The targets |g| makes at most (before the shard filter): the vectors are made once,
// not grown, so that no freed copy of a large one is left behind in the heap.
std::size_t mostTargets(const GroupConfig& g, const NameLookup& lookup) {
  std::size_t most = 0;
  for (const HostSpec& h : g.hosts) {
    const NameResult* r = h.kind == HostKind::kName ? lookup(nameIdentity(h.text)) : nullptr;
    most += h.kind == HostKind::kPrefix ? h.count : r != nullptr ? std::max<std::size_t>(r->all.size(), 1) : 1;
  }
  return most;
}

// The host's own labels (from a file_sd entry) and the group's that it does not set;
// empty when it has none of its own.
std::string hostLabels(const HostSpec& h, const GroupConfig& g) {
  if (h.labels.empty()) return "";
  std::vector<std::pair<std::string, std::string>> merged = h.labels;
  for (const auto& pair : g.labels) {
    const bool own = std::any_of(h.labels.begin(), h.labels.end(),
                                 [&](const auto& x) { return x.first == pair.first; });
    if (!own) merged.push_back(pair);
  }
  std::sort(merged.begin(), merged.end());
  return labelPairs(merged);
}

// Builds one group's composition host by host: a block for each prefix, one block in
// rows for the other hosts.
class Composer {
 public:
  Composer(const GroupConfig& g, const Shard& shard, const NameLookup& lookup)
      : g_(g), shard_(shard), lookup_(lookup), layout_(std::make_shared<TargetLayout>()),
        taken_(g.includeNetworkBroadcast) {
    most_ = mostTargets(g, lookup);
    layout_->records.reserve(most_);
    layout_->host.reserve(most_);
    layout_->pos.reserve(most_);
  }

  void Add(const HostSpec& h) {
    HostInfo host;
    host.text = h.text;
    host.prefix = h.kind == HostKind::kPrefix;
    host.labels = hostLabels(h, g_);
    if (host.prefix) {
      addPrefix(h, std::move(host));
    } else if (h.kind == HostKind::kAddress) {
      addAddress(h, std::move(host));
    } else {
      addName(h, std::move(host));
    }
  }

  GroupComposition Finish() {
    if (rowsBlock_ != kNoBlock) {
      Block& b = c_.blocks[rowsBlock_];
      b.width = std::min(rowCells_, kRowWidth);
      b.height = rowsOf(rowCells_, b.width);
    }
    if (layout_->records.size() < most_) {  // a shard took a part
      layout_->records.shrink_to_fit();
      layout_->host.shrink_to_fit();
      layout_->pos.shrink_to_fit();
    }
    c_.layout = std::move(layout_);
    return std::move(c_);
  }

 private:
  static constexpr std::uint32_t kNoBlock = UINT32_MAX;

  void addTarget(IPAddress addr, std::uint32_t pos) {
    layout_->records.push_back(std::move(addr));
    layout_->host.push_back(static_cast<std::uint32_t>(c_.hosts.size() - 1));
    layout_->pos.push_back(pos);
  }

  void addPrefix(const HostSpec& h, HostInfo host) {
    host.block = static_cast<std::uint32_t>(c_.blocks.size());
    c_.hosts.push_back(std::move(host));
    Block b;
    b.title = h.text;
    b.width = static_cast<std::uint32_t>(std::min<std::uint64_t>(h.count, kRowWidth));
    b.height = rowsOf(h.count, b.width);
    c_.blocks.push_back(std::move(b));
    // The network and broadcast addresses of an IPv4 prefix, unless the group asks for
    // them, and the addresses that an earlier host has are left out; their cells stay
    // empty.
    for (const auto& [first, last] : taken_.Take(h)) {
      for (std::uint64_t i = first; i <= last; ++i) {
        IPAddress addr = prefixMember(h, i);
        if (!inShard(addr.String(), shard_)) continue;
        addTarget(std::move(addr), static_cast<std::uint32_t>(i));
      }
    }
  }

  // Cells keep their place whatever the shard, like the cells of a prefix: the maps of
  // the shards of one set line up.
  std::uint32_t rowsBlock() {
    if (rowsBlock_ == kNoBlock) {
      rowsBlock_ = static_cast<std::uint32_t>(c_.blocks.size());
      Block b;
      b.title = g_.name;
      c_.blocks.push_back(std::move(b));
    }
    return rowsBlock_;
  }

  void addAddress(const HostSpec& h, HostInfo host) {
    host.block = rowsBlock();
    const std::uint32_t pos = rowCells_++;
    if (taken_.Take(h).empty() || !inShard(h.base.String(), shard_)) return;
    c_.hosts.push_back(std::move(host));
    addTarget(h.base, pos);
  }

  void addName(const HostSpec& h, HostInfo host) {
    host.block = rowsBlock();
    const std::string identity = nameIdentity(h.text);
    const NameResult* r = lookup_(identity);
    // The name's addresses of the group's IP version, or all of them.
    const bool preferring = g_.ipPreference.protocol != IPProtocol::kAny;
    std::vector<std::shared_ptr<const IPAddress>> taken;
    if (r != nullptr) taken = preferring ? preferredAddresses(r->all, g_.ipPreference) : r->all;
    // A name of a group that pings every address has a cell per address, the first
    // address's where the others have the name's one cell.
    const std::size_t cells = g_.allAddresses && taken.size() > 1 ? taken.size() : 1;
    const std::uint32_t first = rowCells_;
    rowCells_ += static_cast<std::uint32_t>(cells);
    if (!inShard(identity, shard_)) return;
    if (r != nullptr) {
      host.name = r->state;
      host.error = r->error;
      if (preferring && taken.empty() && r->addr)
        host.error = "lookup " + h.text + ": no " +
                     (g_.ipPreference.protocol == IPProtocol::kIPv4 ? "IPv4" : "IPv6") + " address";
    }
    if (!host.name) host.name = std::make_shared<NameState>();
    c_.hosts.push_back(std::move(host));
    const std::shared_ptr<const IPAddress> none;
    for (std::size_t i = 0; i < cells; ++i) {
      const std::shared_ptr<const IPAddress>& addr =
          cells > 1 ? taken[i] : !preferring ? (r ? r->addr : none) : taken.empty() ? none : taken[0];
      addTarget(addr ? *addr : IPAddress{}, first + static_cast<std::uint32_t>(i));
    }
  }

  const GroupConfig& g_;
  const Shard& shard_;
  const NameLookup& lookup_;
  GroupComposition c_;
  std::shared_ptr<TargetLayout> layout_;
  GroupAddresses taken_;  // the addresses of the hosts added so far
  std::size_t most_ = 0;
  std::uint32_t rowsBlock_ = kNoBlock;
  std::uint32_t rowCells_ = 0;
};

}  // namespace

GroupComposition composeGroup(const GroupConfig& g, const Shard& shard, const NameLookup& lookup) {
  Composer composer(g, shard, lookup);
  for (const HostSpec& h : g.hosts) composer.Add(h);
  return composer.Finish();
}

std::uint64_t countTargets(const Config& config, const Shard& shard) {
  std::uint64_t n = 0;
  for (const GroupConfig& g : config.groups) {
    GroupAddresses taken(g.includeNetworkBroadcast);
    for (const HostSpec& h : g.hosts) {
      if (h.kind == HostKind::kName) {
        n += inShard(nameIdentity(h.text), shard) ? 1u : 0u;
        continue;
      }
      for (const auto& [first, last] : taken.Take(h)) {
        if (shard.n <= 1) {
          n += last - first + 1;
          continue;
        }
        for (std::uint64_t i = first; i <= last; ++i)
          n += inShard(prefixMember(h, i).String(), shard) ? 1u : 0u;
      }
    }
  }
  return n;
}

std::string compositionKey(const GroupConfig& g, const NameLookup& lookup) {
  const IPPreference& pref = g.ipPreference;
  std::string key = g.name + '\n' + (g.includeNetworkBroadcast ? 'b' : '-') +
                    (g.allAddresses ? 'a' : '-') +
                    (pref.protocol == IPProtocol::kIPv4 ? '4' : pref.protocol == IPProtocol::kIPv6 ? '6' : '-') +
                    (pref.fallback ? 'f' : '-') + '\n';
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
