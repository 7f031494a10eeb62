/*
 * Turns command-line arguments and environment variables into the one process-wide settings
 * object. ParseSettings ties flags to the fields of that object, each with a default and a help
 * text, and lets the flag set fill them in. Values are stored as given: meaning and combinations
 * are checked by the code that uses them, such as loadStandaloneConfig for the authentication
 * mode. The object has no lock, so parsing has to be finished before other threads read it through
 * settings().
 */
#include "sshtunnel/config/settings.h"

#include "flags/flags.h"

#include <cstdlib>

namespace sshtunnel {
namespace {

// Both accessors below return this same object, so a write through the mutable one shows at once
// in settings(), and references taken earlier stay valid.
Settings g_settings;

// Shown after the flags in -h.
constexpr const char* kEnvironmentNote =
    "Each flag may instead be set by the environment variable of its name in upper case with '-' as '_'\n"
    "(SSH_LISTEN_ADDR, AUTH_MODE); the command line wins, and a .env file in the working directory supplies\n"
    "variables the environment lacks.\n";

}  // namespace

const Settings& settings() { return g_settings; }
// Gives start-up code write access to the live object; since nothing synchronises it, a call after
// other threads have begun reading settings() would be a data race.
Settings& mutable_settings_for_startup() { return g_settings; }

// Returns the outcome and the text to show rather than printing or exiting itself, which leaves
// the exit code and the output stream to the caller. The message is empty on success.
SettingsParse ParseSettings(const std::vector<std::string>& args) {
  using namespace std::chrono_literals;
  // This is the global itself and not a scratch copy, so there is no rollback: after a failed
  // parse, settings() should not be relied on.
  Settings& s = g_settings;
  flags::FlagSet fs("sshtunnel");
  // Each registration passes the address of the field to fill, the default and the help text. The
  // default that counts is the one given here, not the initialiser in the struct:
  // tcp_port_lower_bound starts as 0 there but is registered with 1024.
  fs.String("private_key_path", &s.private_key_path, "ssh_host_rsa_key", "the path to the host's private key file");
  fs.String("ed25519_private_key_path", &s.ed25519_private_key_path, "", "optional Ed25519 host private key file");
  fs.String("ssh_listen_addr", &s.ssh_listen_addr, ":22", "ssh listener (:[port] or path to socket)");
  fs.String("ssh_proxy_socket", &s.ssh_proxy_socket, "",
            "optional private Unix socket requiring PROXY v1 metadata from webproxy");
  fs.String("http_listen_addr", &s.http_listen_addr, ":80", "http listener (:[port] or path to socket)");
  fs.String("https_listen_addr", &s.https_listen_addr, "", "optional HTTPS listener used in standalone mode");
  fs.String("tls_cert_path", &s.tls_cert_path, "", "TLS certificate chain for the standalone HTTPS listener");
  fs.String("tls_key_path", &s.tls_key_path, "", "TLS private key for the standalone HTTPS listener");
  fs.String("acme_directory_url", &s.acme_directory_url, "",
            "ACME directory URL of the CA that issues the HTTPS listener's certificates (empty = automatic "
            "certificates off; requires -https_listen_addr)");
  fs.String("acme_email", &s.acme_email, "", "contact e-mail address of the ACME account (optional)");
  fs.String("acme_cache_dir", &s.acme_cache_dir, "acme",
            "folder for the ACME account key and the certificates and their keys (created 0700)");
  fs.String("acme_ca_root", &s.acme_ca_root, "",
            "optional PEM file of extra root certificates trusted for the ACME directory (a private or test CA)");
  fs.String("acme_dns_listen_addr", &s.acme_dns_listen_addr, "",
            "UDP and TCP address of the built-in DNS-01 responder for _acme-challenge.<user_content_domain>; when "
            "set, a wildcard certificate for *.<user_content_domain> and the domain itself is kept");
  fs.String("acme_challenges", &s.acme_challenges, "http-01,tls-alpn-01",
            "challenge types that prove a tunnel name's own certificate, most preferred first (http-01 on the HTTP "
            "listener, tls-alpn-01 on the HTTPS listener; empty = none, the wildcard only)");
  fs.Int64("acme_orders_in_flight", &s.acme_orders_in_flight, 4,
           "how many certificate orders for tunnel names may run at once");
  fs.Int64("acme_orders_per_hour", &s.acme_orders_per_hour, 10,
           "how many certificate orders the tunnels of one identity may cause in an hour");
  fs.String("cluster_etcd_endpoints", &s.cluster_etcd_endpoints, "",
            "comma-separated etcd v3 endpoints (http://HOST:PORT) shared by the nodes of a cluster; empty = a "
            "single server");
  fs.String("cluster_node_id", &s.cluster_node_id, "", "this node's id in the cluster (default the host name)");
  fs.String("cluster_listen_addr", &s.cluster_listen_addr, "",
            "internal listener on which other nodes hand this node the visitors of its tunnels");
  fs.String("cluster_advertise_addr", &s.cluster_advertise_addr, "",
            "HOST:PORT other nodes use to reach -cluster_listen_addr");
  fs.String("cluster_secret_file", &s.cluster_secret_file, "",
            "file with the shared secret that authenticates the nodes to each other (required with a cluster)");
  // Durations reach the fields as nanoseconds, whatever unit the default is written in, so code
  // reading them must not assume seconds.
  fs.Duration("cluster_lease_ttl", &s.cluster_lease_ttl, std::chrono::seconds(10),
              "how long the names of a node that stopped answering stay held before other nodes may claim them");
  fs.String("monitoring_addr", &s.monitoring_addr, "localhost:6060",
            "the address to bind to for serving metrics and profiling requests");
  fs.String("admin_listen_addr", &s.admin_listen_addr, "", "optional local/admin HTTP listener for tunnel control");
  fs.String("admin_token", &s.admin_token, "", "admin API bearer token; falls back to ZELVIO_ADMIN_TOKEN");
  fs.String("public_forward_edge_url", &s.public_forward_edge_url, "",
            "webproxy public-forward control endpoint; empty preserves direct listeners");
  fs.String("public_forward_bridge_addr", &s.public_forward_bridge_addr, "",
            "private endpoint for webproxy public-forward data bridges");
  fs.String("ssh_domain", &s.ssh_domain, kDefaultSSHDomain, "domain name used for SSH jump host instructions");
  fs.String("user_content_domain", &s.user_content_domain, kDefaultUserContentDomain, "default domain name for URLs");
  fs.Int64("tcp_port_lower_bound", &s.tcp_port_lower_bound, 1024, "the lowest port number allowed for TCP forwarding");
  // Stored as one raw string; parseReservedSubdomains later splits it at the commas and normalises
  // the items, so blanks and capitals are acceptable here.
  fs.String("reserved_subdomains", &s.reserved_subdomains, "admin,api,console,status,www",
            "comma-separated subdomains that tunnels cannot claim");
  // Empty is accepted at this point, but loadStandaloneConfig fails on it unless the plugin owns
  // authentication.
  fs.String("authorized_keys", &s.authorized_keys, "",
            "authorized_keys allowlist; ignored when the plugin owns authentication");
  // A misspelt mode passes the parser and is refused only when loadStandaloneConfig compares it
  // with the three known words. This flag and the next are spelt with hyphens, unlike their
  // neighbours; the environment form has underscores either way, here AUTH_MODE.
  fs.String("auth-mode", &s.auth_mode, "auto", "self-hosted authentication: auto (plugin manifest), keys, or plugin");
  fs.String("plugin-command", &s.plugin_command, "",
            "trusted long-running plugin command using JSON-RPC over stdin/stdout (standalone only)");
  fs.Duration("ssh_idle_timeout", &s.ssh_idle_timeout, 10min, "how long before an idle SSH connection is disconnected");
  fs.Duration("ssh_keepalive_interval", &s.ssh_keepalive_interval, 0s,
              "how long a client may stay silent before it is sent a keep-alive; three unanswered close the "
              "connection (0 = never)");
  fs.Bool("enable_logging", &s.enable_logging, true, "whether or not to log to stdout");
  fs.Bool("telemetry", &s.telemetry, true, "send one anonymous startup event to Zelvio; set false to opt out");
  fs.Bool("tunnel_takeover", &s.tunnel_takeover, false,
          "let a forward request take a name, alias or public port held by another connection of the same key "
          "at once, ending the old forward (a client that reconnects keeps its names)");
  fs.String("console_url", &s.console_url, kDefaultConsoleURL, "Base URL for console");
  fs.String("webapp_url", &s.webapp_url, "http://127.0.0.1:8090", "Base API URL for webapp");
  // From here on, limits are held as text with an empty default, which keeps "not given" apart
  // from an explicit zero: empty selects 30s, while 0 switches the deadline off. A numeric field
  // could not tell the two apart without a reserved value.
  fs.String("ssh_login_grace_time", &s.ssh_login_grace_time, "",
            "longest time from a handshake slot to the end of authentication, such as 30s (default 30s; 0 = none)");
  // The default in the help text is written out by hand and has to follow RuntimeLimits: 16 * 1024
  // * 1024 = 16777216 bytes. The other limits below repeat their defaults in the same way, so
  // change both places together.
  fs.String("ssh_buffer_budget", &s.ssh_buffer_budget, "",
            "most bytes of channel data one SSH connection may have in flight or buffered, over all its channels "
            "(default 16777216; 0 = no limit)");
  fs.String("http_read_timeout", &s.http_read_timeout, "",
            "how long the public listeners wait for a request's header, or for more of its body (default 1m0s; 0 = none)");
  fs.String("http_write_timeout", &s.http_write_timeout, "",
            "how long a public exchange may go without answer bytes moving to the visitor (default 2m0s; 0 = none)");
  fs.String("name_reservation_time", &s.name_reservation_time, "",
            "how long a released name, alias or public port stays kept for the identity that held it, such as 10m "
            "(default 10m0s; 0 = not kept)");
  fs.String("http_max_conns_per_ip", &s.http_max_conns_per_ip, "",
            "most open public HTTP/HTTPS connections from one client address, IPv6 counted per /64 (default 256; 0 = no cap)");
  // This default has no fixed number because it depends on the descriptor limit of the running
  // process; the 0 in RuntimeLimits is only its value before start-up fills it in.
  fs.String("http_max_conns", &s.http_max_conns, "",
            "most open public HTTP/HTTPS connections in all (default three quarters of the open file limit; 0 = no cap)");
  fs.String("http_header_budget", &s.http_header_budget, "",
            "most bytes all unfinished request headers on the public listeners may hold together; a request that would "
            "pass it is answered 431 (default 33554432; 0 = no limit)");
  fs.String("http_backend_idle_per_tunnel", &s.http_backend_idle_per_tunnel, "",
            "most idle keep-alive connections into one HTTP tunnel kept for later requests; raise it towards the "
            "number of concurrent visitors of a busy tunnel so their requests re-use channels (default 10; 0 = none "
            "kept)");
  fs.String("ssh_penalty_exempt", &s.ssh_penalty_exempt, "",
            "comma-separated addresses or CIDR ranges never refused for holding a login past its deadlines");

  // std::getenv returns a null pointer for an unset variable and an empty string for one set to
  // nothing, so the lookup can tell them apart. It reads the environment at this moment, which is
  // why the .env file has to be applied first.
  auto parsed = fs.Parse(args, [](const std::string& name) { return std::getenv(name.c_str()); });
  switch (parsed.outcome) {
    case flags::FlagSet::Outcome::kOk:
      return {ParseOutcome::kOk, {}};
    case flags::FlagSet::Outcome::kHelp:
      // Only requested help carries the note on environment variables; the error return below
      // shows the plain flag list.
      return {ParseOutcome::kHelp, fs.Usage() + kEnvironmentNote};
    case flags::FlagSet::Outcome::kError:
      break;
  }
  // Reached only from the kError case. The error comes first, on a line of its own, so that it is
  // not lost behind the long usage text.
  return {ParseOutcome::kError, parsed.error + "\n" + fs.Usage()};
}

}  // namespace sshtunnel
