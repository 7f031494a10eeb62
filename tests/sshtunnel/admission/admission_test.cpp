/*
 * Drives the standalone key allowlist with one generated Ed25519 key and a temporary
 * authorized_keys file. The test rewrites that file between calls and expects both the check after
 * the handshake and the handshake callback to follow its current content. Both rely on
 * process-wide settings, which are changed first, loaded by a reload and put back at the end.
 */
#include "sshtunnel/admission/admission.h"

#include "sshtunnel/config/settings.h"
#include "sshtunnel/config/standalone.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

// Runs the coroutine to its end on a private io_context, so done.get() does not block. The variant
// holds a session on success and the refusal text otherwise.
std::variant<sshtunnel::standaloneAuthSession, std::string> checkAuth(const std::string& fingerprint) {
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(io, sshtunnel::standalonePluginCheckAuth(fingerprint, {}), boost::asio::use_future);
  io.run();
  return done.get();
}

// The allowlist decides twice: during the handshake and again afterwards, so a key removed in between is
// refused; the session carries the identity and label.
TEST(AdmissionDecision, AllowlistDecidesAfterTheHandshakeToo) {
  const fs::path dir = fs::temp_directory_path() / ("admission_test_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const auto key = ssh::PrivateKey::generate_ed25519();
  ASSERT_TRUE(key.has_value());
  std::string line = key->public_key().authorized_key();
  // Drops the final character so that a label can follow on the same line; the bare text is also
  // the value expected in the public key extension below.
  line.pop_back();
  const auto keys_path = (dir / "authorized_keys").string();
  { std::ofstream(keys_path) << line << " alice@laptop\n"; }
  ::chmod(keys_path.c_str(), 0600);

  auto& s = sshtunnel::mutable_settings_for_startup();
  // s refers to the live settings while saved is a copy, which the restore at the end depends on.
  const auto saved = s;
  s.auth_mode = "keys";
  s.authorized_keys = keys_path;
  s.reserved_subdomains = "";
  ASSERT_TRUE(sshtunnel::reloadStandaloneConfig().has_value());

  const std::string fp = key->public_key().fingerprint();
  auto ok = checkAuth(fp);
  ASSERT_TRUE(std::holds_alternative<sshtunnel::standaloneAuthSession>(ok));
  const auto& session = std::get<sshtunnel::standaloneAuthSession>(ok);
  EXPECT_EQ(session.Identity.ID, "standalone:" + fp);
  EXPECT_EQ(session.Identity.Fingerprint, fp);
  EXPECT_EQ(session.Identity.Label, "alice@laptop");
  EXPECT_EQ(session.MaxTunnels, 0);

  { std::ofstream(keys_path, std::ios::trunc) << "# emptied\n"; }
  auto removed = checkAuth(fp);
  ASSERT_TRUE(std::holds_alternative<std::string>(removed));
  EXPECT_EQ(std::get<std::string>(removed), "public key is no longer authorized");

  // The file lists no key at this point, yet the message differs from the one above: an empty
  // fingerprint is caught before the list matters.
  auto empty = checkAuth("");
  EXPECT_EQ(std::get<std::string>(empty), "verified public key missing");

  s.auth_mode = "plugin";
  auto no_plugin = checkAuth(fp);
  EXPECT_EQ(std::get<std::string>(no_plugin), "authentication plugin unavailable");

  // The handshake callback refuses an unlisted key and grants the two extensions to a listed one.
  s.auth_mode = "keys";
  auto config = sshtunnel::standaloneSSHServerConfig(std::make_shared<const std::vector<ssh::PrivateKey>>());
  auto refused = config.public_key_callback({}, key->public_key());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "public key is not authorized");
  { std::ofstream(keys_path, std::ios::trunc) << line << "\n"; }
  // No reload and no new config come between: the callback that just refused the key accepts it
  // because the file lists it again.
  auto granted = config.public_key_callback({}, key->public_key());
  ASSERT_TRUE(granted.has_value());
  EXPECT_EQ(granted->extensions.at(sshtunnel::kExtFingerprint), fp);
  EXPECT_EQ(granted->extensions.at(sshtunnel::kExtPublicKey), line);

  s = saved;
  sshtunnel::publishStandaloneConfigForTests(nullptr);
  fs::remove_all(dir);
}

}  // namespace
