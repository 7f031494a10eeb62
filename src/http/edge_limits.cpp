/*
 * Counts open connections and header bytes under one mutex and refuses what would pass a cap.
 * Admit raises the counts and returns a Place, whose destruction lowers them again; the Place
 * shares ownership, so the object must itself live in a shared_ptr. Header bytes have no such
 * holder: callers pair ChargeHeader with ReleaseHeader.
 */
#include "http/edge_limits.h"

namespace sshtunnel::http {

EdgeLimits::Place& EdgeLimits::Place::operator=(Place&& other) noexcept {
  if (this != &other) {
    // The place held so far is given back first; the moved-from one has no owner and releases
    // nothing.
    if (owner_) owner_->release(key_);
    owner_ = std::move(other.owner_);
    key_ = other.key_;
  }
  return *this;
}

EdgeLimits::Place::~Place() {
  if (owner_) owner_->release(key_);
}

EdgeLimits::AddressKey EdgeLimits::AddressKey::Of(const boost::asio::ip::address& address) {
  if (address.is_v4()) return {address.to_v4().to_uint(), false};
  const auto v6 = address.to_v6();
  // An IPv4 client arriving through an IPv6 socket thus shares its count with the same client over
  // IPv4.
  if (v6.is_v4_mapped()) return {boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_uint(), false};
  const auto bytes = v6.to_bytes();
  std::uint64_t prefix = 0;
  for (int i = 0; i < 8; ++i) prefix = prefix << 8 | bytes[i];
  return {prefix, true};
}

EdgeLimits::Admission EdgeLimits::Admit(const boost::asio::ip::address& address) {
  const AddressKey key = AddressKey::Of(address);
  {
    std::lock_guard lock(mu_);
    if (config_.maxConns > 0 && total_ >= config_.maxConns) return {Refusal::kTotal, {}};
    // No zero entry is left by a refusal here: reaching a positive cap means the address was
    // already counted.
    auto [it, added] = perAddress_.try_emplace(key, 0);
    if (config_.maxConnsPerAddress > 0 && it->second >= config_.maxConnsPerAddress) return {Refusal::kPerAddress, {}};
    ++it->second;
    ++total_;
  }
  return {Refusal::kNone, Place(shared_from_this(), key)};
}

void EdgeLimits::release(AddressKey key) {
  std::lock_guard lock(mu_);
  --total_;
  auto it = perAddress_.find(key);
  if (it != perAddress_.end() && --it->second <= 0) perAddress_.erase(it);
}

bool EdgeLimits::ChargeHeader(std::int64_t bytes) {
  std::lock_guard lock(mu_);
  if (config_.headerBudget > 0 && headerBytes_ + bytes > config_.headerBudget) return false;
  headerBytes_ += bytes;
  return true;
}

void EdgeLimits::ReleaseHeader(std::int64_t bytes) {
  std::lock_guard lock(mu_);
  headerBytes_ -= bytes;
}

bool EdgeLimits::ShouldWarn(std::int64_t& unlogged) {
  using namespace std::chrono_literals;
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mu_);
  // Refusals at 0, 3, 7 and 12 seconds log at 0 and 12, the latter with unlogged = 2.
  if (lastWarn_ != std::chrono::steady_clock::time_point{} && now - lastWarn_ < 10s) {
    ++unlogged_;
    return false;
  }
  lastWarn_ = now;
  unlogged = unlogged_;
  unlogged_ = 0;
  return true;
}

std::int64_t EdgeLimits::OpenConns() const {
  std::lock_guard lock(mu_);
  return total_;
}

std::int64_t EdgeLimits::HeaderBytes() const {
  std::lock_guard lock(mu_);
  return headerBytes_;
}

}  // namespace sshtunnel::http
