// A table from a claimed name to the live forward that holds it, shared by every connection: the host
// routes of HTTP forwards and the private aliases are two of these. Keys are compared byte for byte;
// callers normalise them. Any thread. The forward kinds see only the interface, so that another backing
// (a store shared by several nodes) can stand behind it; LocalForwardTable is the in-process one.
#pragma once

#include "sshtunnel/session/port_forward.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace sshtunnel {

// A key held by a forward on another node of the cluster, and where that node takes visitors over.
struct RemoteHolder {
  std::string nodeId;
  std::string address;  // HOST:PORT of the node's internal listener
};

// What a claim that may have to ask a shared store came to.
enum class ClaimOutcome { claimed, taken, storeUnavailable };

// The line a user gets when a claim could not be settled because the store the nodes share is out of reach:
// refusing is safer than risking two holders of one name.
inline constexpr std::string_view kStoreUnavailableText = "cluster store unavailable, try again\r\n";

class ForwardTable {
 public:
  using Entry = std::pair<std::string, std::shared_ptr<ssh2::PortForward>>;
  virtual ~ForwardTable() = default;

  // The forward stored under the key, or null.
  virtual std::shared_ptr<ssh2::PortForward> Get(const std::string& key) const = 0;
  // True when the key was free and now maps to pf; a taken key (even by pf itself) changes nothing.
  virtual bool Claim(const std::string& key, const std::shared_ptr<ssh2::PortForward>& pf) = 0;
  // Claim for the forward kinds' requests: a backing shared with other nodes settles the claim with its
  // store first, without blocking the caller's thread. The in-process table answers at once.
  virtual boost::asio::awaitable<ClaimOutcome> ClaimAsync(const std::string& key,
                                                          const std::shared_ptr<ssh2::PortForward>& pf);
  // Removes the key only while it still maps to this very forward, so a forward that lost its name never
  // removes a newer holder's entry.
  virtual bool DeleteIf(const std::string& key, const ssh2::PortForward* pf) = 0;
  // Moves the key to pf only while it still maps to `holder`: of several callers that saw one holder, only
  // the first succeeds, and a key its holder let go of meanwhile is not taken this way.
  virtual bool Replace(const std::string& key, const ssh2::PortForward* holder,
                       const std::shared_ptr<ssh2::PortForward>& pf) = 0;
  // Removes every entry whose forward matches and returns them (match runs under the table's lock).
  virtual std::vector<Entry> RemoveIf(const std::function<bool(const ssh2::PortForward&)>& match) = 0;
  virtual std::int64_t Size() const = 0;
  // The node holding a key that no forward of this process holds, from what this node already knows (never
  // waits on another node or a store); none for a single server.
  virtual std::optional<RemoteHolder> RemoteHolderOf(const std::string& /*key*/) const { return std::nullopt; }
};

class LocalForwardTable final : public ForwardTable {
 public:
  std::shared_ptr<ssh2::PortForward> Get(const std::string& key) const override;
  bool Claim(const std::string& key, const std::shared_ptr<ssh2::PortForward>& pf) override;
  bool DeleteIf(const std::string& key, const ssh2::PortForward* pf) override;
  bool Replace(const std::string& key, const ssh2::PortForward* holder,
               const std::shared_ptr<ssh2::PortForward>& pf) override;
  std::vector<Entry> RemoveIf(const std::function<bool(const ssh2::PortForward&)>& match) override;
  std::int64_t Size() const override;

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<ssh2::PortForward>> entries_;
};

}  // namespace sshtunnel
