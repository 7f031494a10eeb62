// DNS TXT look-ups for custom-domain proofs.
//
// Queries run through c-ares on one resolver thread of their own, which waits on the sockets of every
// query in flight and on their time limits with poll(). An io_context thread only hands a query over and
// awaits its completion, so a slow or silent name server never holds one up. (Driving c-ares from Asio
// directly would mean mirroring c-ares's socket opens and closes into descriptor objects from inside its
// callbacks; custom-domain proofs are rare, so one small loop that c-ares fully owns is the simpler way to
// get there.) Each look-up gets a channel of its own, so the resolver configuration is read afresh and a
// query that runs out of time is cancelled without touching the others.
//
// The test-only environment variable SSHTUNNEL_TEST_DNS_SERVER ("127.0.0.1:PORT") replaces the system's
// name servers.
#pragma once

#include "base/error.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace sshtunnel::util {

// The name under a custom domain whose TXT records are its proof: "_zelvio-authkey.<domain>".
inline constexpr std::string_view kProofNamePrefix = "_zelvio-authkey.";

// The time a whole proof look-up (both queries) may take.
inline constexpr std::chrono::milliseconds kTXTLookupTimeLimit{10000};

// The TXT records of `name`, in answer order, the character-strings of each record joined into one text.
// A name that does not exist, or has no TXT records, is a base::Condition::not_found error reading
// "lookup <name>: no such host"; the other errors read "lookup <name>: <reason>". The answer is awaited at most `limit`.
boost::asio::awaitable<base::Result<std::vector<std::string>>> LookupTXT(std::string name,
                                                                        std::chrono::milliseconds limit);

// The key fingerprints that the DNS publishes for a custom domain: all TXT records of
// "_zelvio-authkey.<domain>" when that query succeeds with at least one record; otherwise the remainders of
// the domain's own records that start with "authkeyfp=" (an empty list is no error), or the error of that
// second query.
boost::asio::awaitable<base::Result<std::vector<std::string>>> resolveTXTFingerprints(std::string domain);

// The process-wide look-up used by HTTP forwards; resolveTXTFingerprints unless substituted (tests).
using TXTFingerprintLookup =
    std::function<boost::asio::awaitable<base::Result<std::vector<std::string>>>(std::string domain)>;
TXTFingerprintLookup& lookupTXTFingerprints();

}  // namespace sshtunnel::util
