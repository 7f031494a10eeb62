// What the public listeners hold for strangers before any tunnel is involved: open connections per client
// address and in all, and the bytes of request headers still arriving, summed over every connection. One
// value is shared by the plain and TLS listeners, so the caps count both.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace sshtunnel::http {

struct EdgeLimitsConfig {
  std::int64_t maxConnsPerAddress = 0;  // zero or less: no cap
  std::int64_t maxConns = 0;            // zero or less: no cap
  std::int64_t headerBudget = 0;        // bytes; zero or less: no limit
};

class EdgeLimits : public std::enable_shared_from_this<EdgeLimits> {
 public:
  explicit EdgeLimits(EdgeLimitsConfig config) : config_(config) {}

  enum class Refusal { kNone, kPerAddress, kTotal };

  // IPv4 addresses count one by one, IPv6 ones per /64 (what one subscriber usually holds).
  struct AddressKey {
    std::uint64_t bits = 0;
    bool v6 = false;
    bool operator==(const AddressKey&) const = default;
    static AddressKey Of(const boost::asio::ip::address& address);
  };

  // An accepted connection's place; gives it back when destroyed.
  class Place {
   public:
    Place() = default;
    Place(Place&& other) noexcept : owner_(std::move(other.owner_)), key_(other.key_) {}
    Place& operator=(Place&& other) noexcept;
    ~Place();

   private:
    friend class EdgeLimits;
    Place(std::shared_ptr<EdgeLimits> owner, AddressKey key) : owner_(std::move(owner)), key_(key) {}
    std::shared_ptr<EdgeLimits> owner_;
    AddressKey key_;
  };

  struct Admission {
    Refusal refusal = Refusal::kNone;
    Place place;  // held for the connection's life when admitted
  };
  Admission Admit(const boost::asio::ip::address& address);

  // Takes `bytes` more of the header budget; false (and nothing taken) when that would pass it.
  bool ChargeHeader(std::int64_t bytes);
  void ReleaseHeader(std::int64_t bytes);

  // Whether to write the warn line for a refusal now: at most one per 10 seconds, which then says how many
  // refusals went unlogged before it (`unlogged`).
  bool ShouldWarn(std::int64_t& unlogged);

  const EdgeLimitsConfig& Config() const { return config_; }
  std::int64_t OpenConns() const;
  std::int64_t HeaderBytes() const;


 private:
  struct KeyHash {
    std::size_t operator()(const AddressKey& k) const noexcept { return std::hash<std::uint64_t>()(k.bits) ^ k.v6; }
  };
  void release(AddressKey key);

  const EdgeLimitsConfig config_;
  mutable std::mutex mu_;
  std::unordered_map<AddressKey, std::int64_t, KeyHash> perAddress_;
  std::int64_t total_ = 0;
  std::int64_t headerBytes_ = 0;
  std::chrono::steady_clock::time_point lastWarn_{};
  std::int64_t unlogged_ = 0;
};

}  // namespace sshtunnel::http
