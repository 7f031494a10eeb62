#include "sshtunnel/forward/takeover.h"

#include "base/fill.h"
#include "base/strip_port.h"
#include "log/colour.h"
#include "log/logger.h"
#include "sshtunnel/config/settings.h"
#include "sshtunnel/forward/name_reservations.h"
#include "sshtunnel/session/connection_context.h"

#include <string_view>

namespace sshtunnel {

namespace {

constexpr std::string_view kTakenOverText = "Forward taken over by a new connection from %s\r\n";

// Each connection context carries its own User value, which all of that connection's forwards find.
bool sameConnection(const ssh2::PortForward& a, const ssh2::PortForward& b) {
  return userFromContext(a.Ctx.get()) == userFromContext(b.Ctx.get());
}

void endTakenOver(const std::shared_ptr<ssh2::PortForward>& old, const ssh2::PortForward& by, const std::string& key) {
  // Before the cancel: the end actions it runs must see that the forward did not go with its connection.
  old->TakenOver = true;
  const std::string from = by.Conn ? util::StripPort(by.Conn->remote_address()) : std::string();
  if (auto w = sessionWriterFromContext(old->Ctx.get())) writeColoured(*w, logging::Red, base::Fill(kTakenOverText, {from}));
  logging::info("Forward taken over", {{"name", key}, {"identity", forwardIdentity(by)}, {"RemoteAddr", from}});
  if (old->Cancel) old->Cancel();
}

}  // namespace

bool mayTakeOver(const ssh2::PortForward& holder, const ssh2::PortForward& asker) {
  if (!settings().tunnel_takeover || sameConnection(holder, asker)) return false;
  const std::string identity = forwardIdentity(asker);
  return !identity.empty() && forwardIdentity(holder) == identity;
}

std::shared_ptr<ssh2::PortForward> takeoverCandidate(const ForwardTable& table, const std::string& key,
                                                     const ssh2::PortForward& asker) {
  auto holder = table.Get(key);
  return holder && mayTakeOver(*holder, asker) ? holder : nullptr;
}

bool claimOrTakeOver(ForwardTable& table, const std::string& key, const std::shared_ptr<ssh2::PortForward>& holder,
                     const std::shared_ptr<ssh2::PortForward>& pf) {
  // A request whose own connection has ended meanwhile takes nothing over: the old forward may be in use.
  const bool live = pf->Ctx && !pf->Ctx->done();
  if (holder && live && table.Replace(key, holder.get(), pf)) {
    endTakenOver(holder, *pf, key);
    return true;
  }
  return table.Claim(key, pf);
}

boost::asio::awaitable<ClaimOutcome> claimOrTakeOverAsync(ForwardTable& table, const std::string& key,
                                                          const std::shared_ptr<ssh2::PortForward>& holder,
                                                          const std::shared_ptr<ssh2::PortForward>& pf) {
  const bool live = pf->Ctx && !pf->Ctx->done();
  if (holder && live && table.Replace(key, holder.get(), pf)) {
    endTakenOver(holder, *pf, key);
    co_return ClaimOutcome::claimed;
  }
  const ClaimOutcome outcome = co_await table.ClaimAsync(key, pf);
  co_return outcome;
}

}  // namespace sshtunnel
