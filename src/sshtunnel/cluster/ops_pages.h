// What nodes exchange for the operations that act on the whole cluster, free of I/O: the JSON form in which
// a node sends its tunnels and identities to another, and how the asking node merges the pages of all
// nodes into one page of the same paging contract (ascending id order, starting after the cursor).
#pragma once

#include "base/error.h"
#include "sshtunnel/plugin/cluster_operations.h"

#include <boost/json/value.hpp>

#include <cstddef>
#include <string>
#include <vector>

namespace sshtunnel::cluster {

boost::json::value TunnelViewToWire(const standaloneTunnelView& view);
base::Result<standaloneTunnelView> TunnelViewFromWire(const boost::json::value& v);
boost::json::value IdentityViewToWire(const standaloneIdentityView& view);
base::Result<standaloneIdentityView> IdentityViewFromWire(const boost::json::value& v);

// Each node's page for the same cursor and limit, this node's first, into the cluster's page: the first
// `limit` ids of all pages together (a tunnel id listed by two nodes counts once, the first node's), and
// as the next cursor the last id on the page when any node had more or the merge left some over.
TunnelViewPage MergeTunnelPages(std::vector<TunnelViewPage> pages, std::size_t limit);
// The same for identities, except that an identity live on several nodes is one entry whose counts and
// traffic are the sums of the nodes'.
IdentityViewPage MergeIdentityPages(std::vector<IdentityViewPage> pages, std::size_t limit);

}  // namespace sshtunnel::cluster
