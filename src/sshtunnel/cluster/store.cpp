/*
 * Works in two steps: CheckClusterSettings turns the flags into a ClusterSettings, reading the
 * secret file on the way, and StartClusterStore starts a Node from it and puts that node behind
 * the forward state. The limit hook and the returned StoreStarted share ownership of the node,
 * while the metrics collector holds it weakly. Request counters live in one process-wide
 * StoreMetrics, filled by a callback given to the etcd client and read through the default
 * registry.
 */
#include "sshtunnel/cluster/store.h"

#include "sshtunnel/cluster/cluster_table.h"
#include "sshtunnel/forward/forward_state.h"
#include "sshtunnel/metrics/server_metrics.h"

#include <boost/asio/co_spawn.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <limits.h>

namespace sshtunnel::cluster {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// How long one request to etcd may take, connection included, before the next endpoint is tried.
constexpr auto kRequestTimeout = 2000ms;

// Checks the file's type and mode before opening it, since opening a FIFO for reading could block
// the start. stat follows symbolic links, so a link to a regular file is accepted and the target's
// mode counts.
base::Result<std::string> readSecret(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return base::Error::wrap("-cluster_secret_file " + path, base::Error::from_errno(errno));
  if (!S_ISREG(st.st_mode)) return base::Error("-cluster_secret_file " + path + ": not a regular file");
  // 077 covers read, write and execute for group and others: 0640 leaves 040 and is refused, 0600
  // and 0400 leave 0 and pass.
  if ((st.st_mode & 077) != 0) {
    return base::Error("-cluster_secret_file " + path + ": group or others have access; chmod 600 it");
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Error("-cluster_secret_file " + path + ": cannot be read");
  std::string secret((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A trailing line end is what an editor or `echo` adds, not part of the secret.
  while (!secret.empty() && (secret.back() == '\n' || secret.back() == '\r')) secret.pop_back();
  // Tested after the trimming, so a file holding just a line end counts as empty.
  if (secret.empty()) return base::Error("-cluster_secret_file " + path + ": empty");
  return secret;
}

// The members and the forwards each one holds, from the node's cache at each scrape.
class ClusterCollector final : public metrics::Collector {
 public:
  explicit ClusterCollector(std::weak_ptr<Node> node) : node_(std::move(node)) {}
  std::vector<std::string> Names() const override { return {"cluster_members_seen", "cluster_forwards"}; }
  void Collect(std::vector<metrics::Family>& out) const override {
    // The registry may keep this collector longer than the node lives. The weak pointer does not
    // prolong the node's life, and once it is gone a scrape gets no cluster families instead of
    // old values.
    auto node = node_.lock();
    if (!node) return;
    out.push_back({"cluster_members_seen", "Nodes of the cluster this node sees in the shared store.",
                   metrics::Type::Gauge, {{{}, static_cast<double>(node->membersSeen())}}});
    metrics::Family byOwner{"cluster_forwards", "HTTP host names and private aliases held in the cluster, by node.",
                            metrics::Type::Gauge, {}};
    for (const auto& [id, count] : node->forwardsByOwner()) {
      byOwner.samples.push_back({{{"node", id}}, static_cast<double>(count)});
    }
    out.push_back(std::move(byOwner));
  }

 private:
  std::weak_ptr<Node> node_;
};

// Shared pointers, because the registry and the request callback both use the same counters.
struct StoreMetrics {
  std::shared_ptr<metrics::CounterVec> requests = std::make_shared<metrics::CounterVec>(
      "cluster_etcd_requests_total", "Requests to etcd by method and result.",
      std::vector<std::string>{"method", "result"});
  std::shared_ptr<metrics::CounterVec> seconds = std::make_shared<metrics::CounterVec>(
      "cluster_etcd_request_seconds_total", "Time spent in requests to etcd by method (with the count, the mean latency).",
      std::vector<std::string>{"method"});
};

// Built on first use; the language makes that initialisation happen once even with several
// threads.
StoreMetrics& storeMetrics() {
  static StoreMetrics m;
  return m;
}

}  // namespace

base::Result<std::optional<ClusterSettings>> CheckClusterSettings(const Settings& s) {
  // Success with an empty optional, which callers must tell apart from an error. The other cluster
  // settings are not looked at in this case.
  if (s.cluster_etcd_endpoints.empty()) return std::optional<ClusterSettings>();
  ClusterSettings out;
  auto endpoints = ParseEtcdEndpoints(s.cluster_etcd_endpoints);
  if (!endpoints) return base::Error::wrap("-cluster_etcd_endpoints", endpoints.error());
  out.endpoints = std::move(*endpoints);
  if (s.cluster_listen_addr.empty()) return base::Error("-cluster_etcd_endpoints requires -cluster_listen_addr");
  if (s.cluster_advertise_addr.empty()) return base::Error("-cluster_etcd_endpoints requires -cluster_advertise_addr");
  if (s.cluster_secret_file.empty()) return base::Error("-cluster_etcd_endpoints requires -cluster_secret_file");
  auto secret = readSecret(s.cluster_secret_file);
  if (!secret) return secret.error();
  out.secret = std::move(*secret);
  out.listenAddr = s.cluster_listen_addr;
  out.advertiseAddr = s.cluster_advertise_addr;
  out.nodeId = s.cluster_node_id;
  if (out.nodeId.empty()) {
    // HOST_NAME_MAX leaves out the terminator. One byte less than the buffer is passed and the
    // buffer starts zeroed, so the name ends in a zero even where gethostname cuts it without one.
    char host[HOST_NAME_MAX + 1] = {};
    if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') {
      return base::Error("-cluster_node_id: the host name cannot be read; set it");
    }
    out.nodeId = host;
  }
  // Comes after the host name fallback, so a name from either source is checked.
  if (out.nodeId.find('/') != std::string::npos) return base::Error("-cluster_node_id: may not contain '/'");
  // The cast drops fractions, and the comparison with the original finds them: 2500ms becomes 2s,
  // differs and is refused. 1s is whole but too short.
  const auto ttl = std::chrono::duration_cast<std::chrono::seconds>(s.cluster_lease_ttl);
  if (ttl < 2s || ttl != s.cluster_lease_ttl) {
    return base::Error("-cluster_lease_ttl: whole seconds, at least 2s (etcd's shortest lease)");
  }
  out.leaseTtl = ttl;
  return std::optional<ClusterSettings>(std::move(out));
}

base::Result<StoreStarted> StartClusterStore(asio::io_context& background, const ClusterSettings& settings,
                                             ForwardState& forwards) {
  EtcdClient::Options options{.endpoints = settings.endpoints, .timeout = kRequestTimeout};
  options.observe = [](std::string_view path, bool ok, std::chrono::nanoseconds took) {
    // The last path segment is the label: "/v3/kv/range" gives "range". Without a slash, rfind's
    // npos plus one wraps to 0 and the whole path is used.
    auto method = path.substr(path.rfind('/') + 1);
    storeMetrics().requests->Inc({method, ok ? "ok" : "error"});
    storeMetrics().seconds->Add({method}, std::chrono::duration<double>(took).count());
  };
  NodeConfig config{.nodeId = settings.nodeId, .advertiseAddr = settings.advertiseAddr, .leaseTtl = settings.leaseTtl};

  asio::io_context startup;
  // This error stands if the coroutine throws or if run() returns before the completion handler
  // has been called.
  base::Result<std::shared_ptr<Node>> started = base::Error("cluster store: start did not finish");
  asio::co_spawn(startup, Node::Start(background.get_executor(), std::move(options), std::move(config)),
                 [&started](std::exception_ptr e, base::Result<std::shared_ptr<Node>> result) {
                   if (e) return;
                   started = std::move(result);
                 });
  // Blocks until `startup` has no work left, so `started` is settled before it is read below.
  startup.run();
  if (!started) return base::Error::wrap("cluster store", started.error());
  // Nothing below returns an error, so a failed start leaves `forwards` and the registry as they
  // were.
  auto node = std::move(*started);

  // The server's tables get the shared backing, and its tunnel limit the count over every node.
  forwards.hostRoutes = ClusterTable::Create(node, "hosts");
  forwards.aliases = ClusterTable::Create(node, "aliases");
  // The closure owns a share of the node, which therefore lives at least as long as the hook is
  // installed.
  forwards.tunnels.sharedLimit = [node](std::string identityID, std::int64_t limit) {
    return node->ReserveSlot(std::move(identityID), limit);
  };

  // Registration results are dropped, so the start succeeds whatever the registry answers.
  auto& registry = metrics::defaultRegistry();
  (void)registry.Register(std::make_shared<ClusterCollector>(node));
  (void)registry.Register(storeMetrics().requests);
  (void)registry.Register(storeMetrics().seconds);
  return StoreStarted{node};
}

}  // namespace sshtunnel::cluster
