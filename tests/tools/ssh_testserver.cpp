// A bare SSH server on the transport and authentication layer, for black-box tests with real clients.
//
//   ssh_testserver --listen 127.0.0.1:0 [--host-key FILE]... [--authorized-keys FILE] [--rekey-bytes N]
//                  [--rekey-seconds N] [--client-rekey-seconds N] [--max-auth-tries N]
//
// Prints "PORT <n>" once listening, then per connection "AUTH <user> <fingerprint>" after authentication,
// "KEX <user> <count>" whenever a key re-exchange completed, "END <user> <reason>" when an authenticated
// connection ends and "FAIL <reason>" when a handshake fails. After authentication it keeps the connection
// open: global requests that want a reply get REQUEST_FAILURE, channel opens get OPEN_FAILURE, everything
// else is read and dropped.
#include "async/socket_stream.h"
#include "ssh/keys.h"
#include "ssh/messages.h"
#include "ssh/server.h"
#include "ssh/wire.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fstream>
#include <iostream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace asio = boost::asio;

namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::cerr << "cannot open " << path << "\n";
    std::exit(2);
  }
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::set<std::string> authorized_fingerprints(const std::string& path) {
  std::set<std::string> out;
  std::istringstream lines(read_file(path));
  std::string line;
  while (std::getline(lines, line)) {
    auto start = line.find_first_not_of(" \t\r");
    if (start == std::string::npos || line[start] == '#') continue;
    auto end = line.find_last_not_of(" \t\r");
    auto parsed = ssh::parse_authorized_key(std::string_view(line).substr(start, end - start + 1));
    if (!parsed) {
      std::cerr << "bad authorized key: " << parsed.error().message() << "\n";
      std::exit(2);
    }
    out.insert(parsed->key.fingerprint());
  }
  return out;
}

void say(const std::string& line) { std::cout << line << std::endl; }

asio::awaitable<void> serve(ssh::Connection& conn) {
  std::uint64_t kexes = conn.transport().kex_count();
  for (;;) {
    auto m = co_await conn.read_message();
    if (!m) {
      say("END " + conn.user() + " " + m.error().message());
      co_return;
    }
    if (conn.transport().kex_count() != kexes) {
      kexes = conn.transport().kex_count();
      say("KEX " + conn.user() + " " + std::to_string(kexes));
    }
    ssh::wire::Reader r(m->payload.substr(1));
    std::string reply;
    ssh::wire::Writer w(reply);
    if (m->type == ssh::msg::kGlobalRequest) {
      r.string();
      if (r.boolean().value_or(false)) w.byte(ssh::msg::kRequestFailure);
    } else if (m->type == ssh::msg::kChannelOpen) {
      r.string();
      auto sender = r.uint32();
      if (!sender) continue;
      w.byte(ssh::msg::kChannelOpenFailure);
      w.uint32(*sender);
      w.uint32(1);  // SSH_OPEN_ADMINISTRATIVELY_PROHIBITED
      w.string("channels are not served here");
      w.string("");
    }
    if (!reply.empty()) {
      if (auto sent = co_await conn.send(reply); !sent) {
        say("END " + conn.user() + " " + sent.error().message());
        co_return;
      }
    }
  }
}

asio::awaitable<void> handle(asio::ip::tcp::socket socket, std::shared_ptr<const ssh::ServerConfig> config) {
  auto conn = co_await ssh::handshake(std::make_unique<async::TcpStream>(std::move(socket)), *config);
  if (!conn) {
    say("FAIL " + conn.error().message());
    co_return;
  }
  say("AUTH " + (*conn)->user() + " " + (*conn)->public_key().fingerprint());
  co_await serve(**conn);
}

asio::awaitable<void> accept_loop(asio::ip::tcp::acceptor& acceptor, std::shared_ptr<const ssh::ServerConfig> config) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    asio::co_spawn(acceptor.get_executor(), handle(std::move(socket), config), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen = "127.0.0.1:0";
  auto config = std::make_shared<ssh::ServerConfig>();
  std::set<std::string> allowed;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << arg << " needs a value\n";
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--listen") {
      listen = value();
    } else if (arg == "--host-key") {
      auto key = ssh::PrivateKey::parse(read_file(value()));
      if (!key) {
        std::cerr << "host key: " << key.error().message() << "\n";
        return 2;
      }
      config->host_keys.push_back(*key);
    } else if (arg == "--authorized-keys") {
      allowed = authorized_fingerprints(value());
    } else if (arg == "--rekey-bytes") {
      config->rekey_bytes = std::stoull(value());
    } else if (arg == "--rekey-seconds") {
      config->rekey_interval = std::chrono::seconds(std::stoll(value()));
    } else if (arg == "--client-rekey-seconds") {
      config->client_rekey_interval = std::chrono::seconds(std::stoll(value()));
    } else if (arg == "--max-auth-tries") {
      config->max_auth_tries = std::stoi(value());
    } else {
      std::cerr << "unknown argument " << arg << "\n";
      return 2;
    }
  }
  if (config->host_keys.empty()) config->host_keys.push_back(ssh::PrivateKey::generate_ed25519().value());
  config->public_key_callback = [allowed](const ssh::ConnMetadata&,
                                          const ssh::PublicKey& key) -> base::Result<ssh::Permissions> {
    const std::string fp = key.fingerprint();
    if (!allowed.count(fp)) return base::Error("public key is not authorized");
    return ssh::Permissions{{{"fingerprint", fp}}};
  };

  const auto colon = listen.rfind(':');
  asio::io_context io;
  asio::ip::tcp::endpoint ep(asio::ip::make_address(listen.substr(0, colon)),
                             static_cast<unsigned short>(std::stoi(listen.substr(colon + 1))));
  asio::ip::tcp::acceptor acceptor(io, ep);
  say("PORT " + std::to_string(acceptor.local_endpoint().port()));
  asio::co_spawn(io, accept_loop(acceptor, config), asio::detached);
  io.run();
  return 0;
}
