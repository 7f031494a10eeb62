// Process settings: flags, or the environment variables named after them, fixed after start-up.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace sshtunnel {

struct Settings {
  std::string private_key_path;
  std::string ed25519_private_key_path;
  std::string ssh_listen_addr;
  std::string ssh_proxy_socket;
  std::string http_listen_addr;
  std::string https_listen_addr;
  std::string tls_cert_path;
  std::string tls_key_path;
  std::string acme_directory_url;
  std::string acme_email;
  std::string acme_cache_dir;
  std::string acme_ca_root;
  std::string acme_dns_listen_addr;
  std::string acme_challenges;
  std::int64_t acme_orders_in_flight = 4;
  std::int64_t acme_orders_per_hour = 10;
  std::string cluster_etcd_endpoints;
  std::string cluster_node_id;
  std::string cluster_listen_addr;
  std::string cluster_advertise_addr;
  std::string cluster_secret_file;
  std::chrono::nanoseconds cluster_lease_ttl{};
  std::string monitoring_addr;
  std::string admin_listen_addr;
  std::string admin_token;
  std::string public_forward_edge_url;
  std::string public_forward_bridge_addr;
  std::string ssh_domain;
  std::string user_content_domain;
  std::int64_t tcp_port_lower_bound = 0;
  std::string reserved_subdomains;
  std::string authorized_keys;
  std::string auth_mode;
  std::string plugin_command;
  std::chrono::nanoseconds ssh_idle_timeout{};
  std::chrono::nanoseconds ssh_keepalive_interval{};
  bool enable_logging = true;
  bool telemetry = true;
  bool tunnel_takeover = false;
  std::string console_url;
  std::string webapp_url;
  // Beside the runtime limits: duration text (empty = the default) and address ranges.
  std::string ssh_login_grace_time;
  std::string ssh_penalty_exempt;
  std::string ssh_buffer_budget;  // bytes, as text (empty = the default)
  std::string http_read_timeout;   // duration text (empty = the default)
  std::string http_write_timeout;
  std::string name_reservation_time;   // duration text (empty = the default)
  std::string http_max_conns_per_ip;   // counts and bytes, as text (empty = the default)
  std::string http_max_conns;
  std::string http_header_budget;
  std::string http_backend_idle_per_tunnel;  // count, as text (empty = the default)
};

// The process's settings; written only by ParseSettings during start-up, read-only afterwards.
const Settings& settings();
Settings& mutable_settings_for_startup();

// Built-in defaults of the two deployment domains; operators set both.
inline constexpr const char* kDefaultSSHDomain = "localhost";
inline constexpr const char* kDefaultUserContentDomain = "localhost";
inline constexpr const char* kDefaultConsoleURL = "http://localhost:8090/console";

enum class ParseOutcome { kOk, kHelp, kError };
struct SettingsParse {
  ParseOutcome outcome;
  std::string message;  // usage text for kHelp; error line and usage text for kError
};

// Reads the command line (everything after the program name) and the environment variables named after the
// flags into settings(); the .env file must have been applied before.
SettingsParse ParseSettings(const std::vector<std::string>& args);

}  // namespace sshtunnel
