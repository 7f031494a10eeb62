// Revocation checks against a real CA made with the openssl command in a temporary folder: its CRLs served
// by Python's http.server and its OCSP answers by `openssl ocsp`, both on loopback. Then the manager: a
// revoked certificate in the cache is served no more once checked, leaves the cache, and a restart does not
// load it.
#include "sshtunnel/acme/revocation.h"

#include "sshtunnel/acme/cert_store.h"
#include "sshtunnel/acme/crypto.h"
#include "sshtunnel/acme/manager.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace sshtunnel::acme {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// `n` different free loopback ports (held together while chosen, so none is handed out twice).
std::vector<unsigned short> freePorts(int n) {
  asio::io_context io;
  std::vector<std::unique_ptr<asio::ip::tcp::acceptor>> held;
  std::vector<unsigned short> ports;
  for (int i = 0; i < n; ++i) {
    held.push_back(std::make_unique<asio::ip::tcp::acceptor>(
        io, asio::ip::tcp::endpoint{asio::ip::make_address("127.0.0.1"), 0}));
    ports.push_back(held.back()->local_endpoint().port());
  }
  return ports;
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A helper process with its output on a pipe, started in `cwd` and ready once it has printed `ready`.
class Child {
 public:
  Child(std::vector<std::string> args, const fs::path& cwd, std::string_view ready) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int spawned = ::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    out_ = fds[0];
    if (spawned != 0) {
      pid_ = -1;
      return;
    }
    // Its first lines say it listens; the wait ends with them (or with its end).
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (output_.find(ready) == std::string::npos && std::chrono::steady_clock::now() < until) {
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) continue;
      char buf[4096];
      const auto n = ::read(out_, buf, sizeof buf);
      if (n <= 0) break;
      output_.append(buf, static_cast<std::size_t>(n));
    }
    ready_ = output_.find(ready) != std::string::npos;
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  bool Ready() const { return ready_; }
  const std::string& Output() const { return output_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  bool ready_ = false;
  std::string output_;
};

// The CA, another CA of the same name with another key, and one certificate per case.
constexpr const char* kMakeCa = R"(set -e
cat > ca.cnf <<'EOF'
[ req ]
distinguished_name = dn
prompt = no
x509_extensions = ca_ext
[ dn ]
CN = Revocation Test CA
[ ca_ext ]
basicConstraints = critical,CA:true
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[ ca ]
default_ca = the_ca
[ the_ca ]
database = index.txt
new_certs_dir = .
serial = serial
crlnumber = crlnumber
certificate = ca.pem
private_key = ca.key
default_md = sha256
default_days = 30
default_crl_days = 7
policy = any
unique_subject = no
[ any ]
commonName = supplied
EOF
mkca() {
  mkdir -p "$1" && cp ca.cnf "$1/" && cd "$1" && touch index.txt && echo 1000 > serial && echo 1000 > crlnumber &&
    openssl req -config ca.cnf -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 \
      -keyout ca.key -out ca.pem && cd ..
}
leaf() {  # file, subjectAltName, extension lines
  local file=$1 alt=$2; shift 2
  printf '%s\n' "basicConstraints=CA:false" "authorityKeyIdentifier=keyid" "subjectAltName=$alt" "$@" > "ca/$file.ext"
  cd ca
  openssl req -config ca.cnf -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=$file" \
    -keyout "$file.key" -out "$file.csr"
  openssl ca -config ca.cnf -batch -notext -in "$file.csr" -out "$file.pem" -extfile "$file.ext"
  cd ..
}
mkca ca
mkca other
CRL="crlDistributionPoints=URI:http://127.0.0.1:$HTTP_PORT"
OCSP="authorityInfoAccess=OCSP;URI:http://127.0.0.1:$OCSP_PORT/"
DOWN="authorityInfoAccess=OCSP;URI:http://127.0.0.1:$CLOSED_PORT/"
leaf crl-good DNS:crl-good.test "$CRL/ca.crl"
leaf crl-revoked DNS:crl-revoked.test "$CRL/ca.crl"
leaf crl-forged DNS:crl-forged.test "$CRL/forged.crl"
leaf crl-stale DNS:crl-stale.test "$CRL/stale.crl"
leaf crl-absent DNS:crl-absent.test "$CRL/absent.crl"
leaf ocsp-good DNS:ocsp-good.test "$OCSP"
leaf ocsp-revoked DNS:ocsp-revoked.test "$OCSP"
leaf ocsp-down DNS:ocsp-down.test "$DOWN"
leaf ocsp-down-crl-good DNS:fallback.test "$DOWN" "$CRL/ca.crl"
leaf nothing DNS:nothing.test
leaf wildcard 'DNS:*.tunnels.test,DNS:tunnels.test' "$CRL/ca.crl"
leaf shop 'DNS:shop.example.net' "$CRL/ca.crl"
cd ca
openssl ca -config ca.cnf -revoke crl-revoked.pem -crl_reason keyCompromise
openssl ca -config ca.cnf -revoke ocsp-revoked.pem -crl_reason superseded
openssl ca -config ca.cnf -revoke wildcard.pem -crl_reason keyCompromise
openssl ca -config ca.cnf -revoke shop.pem -crl_reason cessationOfOperation
openssl ca -config ca.cnf -gencrl -out ca.crl.pem
openssl ca -config ca.cnf -gencrl -crl_lastupdate 20200101000000Z -crl_nextupdate 20200108000000Z -out stale.crl.pem
cd ../other
openssl ca -config ca.cnf -gencrl -out forged.crl.pem
cd ..
mkdir -p srv
openssl crl -in ca/ca.crl.pem -outform DER -out srv/ca.crl
openssl crl -in ca/stale.crl.pem -outform DER -out srv/stale.crl
cp other/forged.crl.pem srv/forged.crl
)";

class RevocationTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/acme-revocation-XXXXXX";
    dir_ = new fs::path(::mkdtemp(tmpl));
    const auto ports = freePorts(2);
    const unsigned short http = ports[0], ocsp = ports[1];
    // A port bound but not listening refuses connections, and nothing else can take it meanwhile.
    closedIo_ = new asio::io_context;
    closed_ = new asio::ip::tcp::acceptor(*closedIo_);
    closed_->open(asio::ip::tcp::v4());
    closed_->bind({asio::ip::make_address("127.0.0.1"), 0});
    const unsigned short closed = closed_->local_endpoint().port();
    std::ofstream(*dir_ / "make-ca.sh") << kMakeCa;
    const std::string cmd = "cd " + dir_->string() + " && HTTP_PORT=" + std::to_string(http) +
                            " OCSP_PORT=" + std::to_string(ocsp) + " CLOSED_PORT=" + std::to_string(closed) +
                            " bash make-ca.sh > make-ca.log 2>&1";
    made_ = std::system(cmd.c_str()) == 0;
    if (!made_) return;
    crls_ = new Child({"python3", "-u", "-m", "http.server", "--bind", "127.0.0.1", std::to_string(http)},
                      *dir_ / "srv", "Serving HTTP");
    ocsp_ = new Child({"openssl", "ocsp", "-index", "index.txt", "-port", std::to_string(ocsp), "-rsigner", "ca.pem",
                       "-rkey", "ca.key", "-CA", "ca.pem", "-ndays", "1", "-ignore_err"},
                      *dir_ / "ca", "waiting for OCSP client connections");
  }
  static void TearDownTestSuite() {
    delete crls_;
    delete ocsp_;
    delete closed_;
    delete closedIo_;
    std::error_code ec;
    if (dir_) fs::remove_all(*dir_, ec);
    delete dir_;
    crls_ = ocsp_ = nullptr;
    closed_ = nullptr;
    closedIo_ = nullptr;
    dir_ = nullptr;
    made_ = false;
  }
  void SetUp() override {
    ASSERT_TRUE(made_) << readFile(*dir_ / "make-ca.log");
    ASSERT_TRUE(crls_ && crls_->Ready()) << (crls_ ? crls_->Output() : "");
    ASSERT_TRUE(ocsp_ && ocsp_->Ready()) << (ocsp_ ? ocsp_->Output() : "");
  }

  static Cert cert(const std::string& file) {
    auto chain = ParseChainPem(readFile(*dir_ / "ca" / (file + ".pem")));
    EXPECT_TRUE(chain.has_value()) << file;
    return chain ? std::move(chain->certs.front()) : Cert();
  }

  // A manager's settings with the CA's certificate `leaf` (and its issuer) in its cache as `cacheFile`, and
  // a CA that is down, so that every order fails.
  static Config cached(const std::string& leaf, const std::string& cacheFile, bool wildcard) {
    const fs::path cache = *dir_ / ("cache-" + leaf);
    fs::create_directories(cache);
    EXPECT_TRUE(WritePrivateFile((cache / (cacheFile + ".key")).string(), readFile(*dir_ / "ca" / (leaf + ".key")))
                    .has_value());
    EXPECT_TRUE(WritePrivateFile((cache / (cacheFile + ".crt")).string(),
                                 readFile(*dir_ / "ca" / (leaf + ".pem")) + readFile(*dir_ / "ca" / "ca.pem"))
                    .has_value());
    Config config;
    config.directoryUrl = "https://127.0.0.1:1/dir";  // nothing listens
    config.cacheDir = cache.string();
    config.dnsListenAddr = wildcard ? "127.0.0.1:0" : "";
    config.domain = "tunnels.test";
    config.isLive = [](const std::string&) { return true; };
    return config;
  }
  // Runs the manager's context until `done`, for 20 seconds at most.
  static bool runUntil(asio::io_context& io, const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!done() && std::chrono::steady_clock::now() < until) io.run_one_for(100ms);
    return done();
  }

  static fs::path* dir_;
  static bool made_;
  static Child* crls_;
  static Child* ocsp_;
  static asio::io_context* closedIo_;
  static asio::ip::tcp::acceptor* closed_;
};
fs::path* RevocationTest::dir_ = nullptr;
bool RevocationTest::made_ = false;
Child* RevocationTest::crls_ = nullptr;
Child* RevocationTest::ocsp_ = nullptr;
asio::io_context* RevocationTest::closedIo_ = nullptr;
asio::ip::tcp::acceptor* RevocationTest::closed_ = nullptr;

const char* statusName(Revocation r) {
  switch (r) {
    case Revocation::kGood: return "good";
    case Revocation::kRevoked: return "revoked";
    case Revocation::kUnknown: return "unknown";
    case Revocation::kUnchecked: return "unchecked";
  }
  return "?";
}

TEST_F(RevocationTest, AnswersFromCrlsAndResponders) {
  const Cert issuer = cert("ca");
  const Cert stranger = cert("../other/ca");  // same name, another key: not the issuer
  struct Case {
    std::string file;
    X509* issuer;
    Revocation want;
    std::string detail;  // a part of the answer's detail
  };
  const std::vector<Case> cases = {
      {"crl-good", issuer.get(), Revocation::kGood, ""},
      {"crl-revoked", issuer.get(), Revocation::kRevoked, "keyCompromise"},
      {"crl-forged", issuer.get(), Revocation::kUnknown, "bad signature"},
      {"crl-stale", issuer.get(), Revocation::kUnknown, "stale"},
      {"crl-absent", issuer.get(), Revocation::kUnknown, "HTTP 404"},
      {"ocsp-good", issuer.get(), Revocation::kGood, ""},
      {"ocsp-revoked", issuer.get(), Revocation::kRevoked, "superseded"},
      {"ocsp-down", issuer.get(), Revocation::kUnknown, "connect"},
      {"ocsp-down-crl-good", issuer.get(), Revocation::kGood, ""},  // the CRL answers when the responder does not
      {"nothing", issuer.get(), Revocation::kUnchecked, ""},
      {"crl-good", stranger.get(), Revocation::kUnknown, "lacks the certificate's issuer"},
      {"crl-good", nullptr, Revocation::kUnknown, "lacks the certificate's issuer"},
  };
  asio::io_context io;
  RevocationChecker checker(io.get_executor(), RevocationChecker::Options{.timeout = 5s});
  const auto check = [&](X509* leaf, X509* by) {
    std::optional<RevocationAnswer> got;
    asio::co_spawn(io, checker.Check(leaf, by), [&](std::exception_ptr e, RevocationAnswer a) {
      if (e) std::rethrow_exception(e);
      got = std::move(a);
    });
    io.restart();
    io.run();
    return *got;
  };
  for (const auto& c : cases) {
    const Cert leaf = cert(c.file);
    const RevocationAnswer got = check(leaf.get(), c.issuer);
    EXPECT_STREQ(statusName(got.status), statusName(c.want)) << c.file << ": " << got.detail;
    EXPECT_NE(got.detail.find(c.detail), std::string::npos) << c.file << ": " << got.detail;
    EXPECT_EQ(got.serial, SerialHex(leaf.get())) << c.file;
    if (got.status == Revocation::kGood) {
      EXPECT_GT(got.nextUpdate, std::chrono::system_clock::now()) << c.file;
    }
  }

  // The CRL is kept until its nextUpdate: with the file gone from the server, the same CA's certificates
  // are still answered.
  fs::rename(*dir_ / "srv" / "ca.crl", *dir_ / "srv" / "ca.crl.gone");
  const Cert revoked = cert("crl-revoked");
  EXPECT_EQ(check(revoked.get(), issuer.get()).status, Revocation::kRevoked);
  fs::rename(*dir_ / "srv" / "ca.crl.gone", *dir_ / "srv" / "ca.crl");
}

// A revoked certificate in the cache: served until the first check, then dropped from the store and the
// cache and ordered again (here from a CA that is down, so the order fails); a restart never serves it.
TEST_F(RevocationTest, RevokedCertificateIsDroppedAndNotReloaded) {
  struct Case {
    std::string leaf;       // in the CA's folder
    std::string cacheFile;  // in the manager's cache
    std::string name;       // served by it
    bool wildcard;
  };
  const std::vector<Case> cases = {
      {"wildcard", "wildcard.tunnels.test", "abc.tunnels.test", true},
      {"shop", NameFile("shop.example.net"), "shop.example.net", false},
  };
  for (const auto& c : cases) {
    const Config config = cached(c.leaf, c.cacheFile, c.wildcard);
    const fs::path cache = config.cacheDir;
    {
      asio::io_context io;
      auto started = Manager::Start(io, config);
      ASSERT_TRUE(started.has_value()) << started.error().message();
      auto m = *started;
      if (!c.wildcard) m->Claimed(c.name, "alice");
      bool served = false;  // by the store, before the check's answer
      ASSERT_TRUE(runUntil(io, [&] {
        served = served || m->Store().Pick(c.name, std::chrono::system_clock::now()) != nullptr;
        return m->RevocationChecks().revoked == 1;
      })) << c.leaf;
      EXPECT_TRUE(served) << c.leaf;
      EXPECT_EQ(m->Store().Pick(c.name, std::chrono::system_clock::now()), nullptr) << c.leaf;
      EXPECT_EQ(m->Store().Count(), 0) << c.leaf;
      EXPECT_FALSE(fs::exists(cache / (c.cacheFile + ".crt"))) << c.leaf;
      EXPECT_FALSE(fs::exists(cache / (c.cacheFile + ".key"))) << c.leaf;
      // A new one is ordered through the usual path.
      EXPECT_TRUE(runUntil(io, [&] { return m->Orders(false) == 1; })) << c.leaf;
    }
    {
      asio::io_context io;
      auto started = Manager::Start(io, config);
      ASSERT_TRUE(started.has_value());
      auto m = *started;
      if (!c.wildcard) m->Claimed(c.name, "alice");
      // Past the cache and on to an order: nothing was loaded.
      ASSERT_TRUE(runUntil(io, [&] { return m->Orders(false) == 1; })) << c.leaf;
      EXPECT_EQ(m->Store().Count(), 0) << c.leaf;
      EXPECT_EQ(m->RevocationChecks().revoked, 0) << c.leaf;
    }
  }
}

// A CA that cannot say (here its CRL is missing) leaves the certificate serving, in the store and the cache.
TEST_F(RevocationTest, UnansweredCheckKeepsServing) {
  const std::string name = "crl-absent.test";
  const Config config = cached("crl-absent", NameFile(name), false);
  asio::io_context io;
  auto started = Manager::Start(io, config);
  ASSERT_TRUE(started.has_value()) << started.error().message();
  auto m = *started;
  m->Claimed(name, "alice");
  ASSERT_TRUE(runUntil(io, [&] { return m->RevocationChecks().failed == 1; }));
  EXPECT_NE(m->Store().Pick(name, std::chrono::system_clock::now()), nullptr);
  EXPECT_TRUE(fs::exists(fs::path(config.cacheDir) / (NameFile(name) + ".crt")));
  EXPECT_EQ(m->Orders(false) + m->Orders(true), 0);
}

TEST_F(RevocationTest, CacheFolderAndKeysAreNarrowedAtStart) {
  const fs::path cache = *dir_ / "cache-open";
  fs::create_directories(cache);
  fs::permissions(cache, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
  std::ofstream(cache / "name.x.example.net.key") << "key";
  std::ofstream(cache / "name.x.example.net.crt") << "certificate";
  const auto readable = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;
  fs::permissions(cache / "name.x.example.net.key", readable);
  fs::permissions(cache / "name.x.example.net.crt", readable);
  asio::io_context io;
  Config config;
  config.directoryUrl = "https://127.0.0.1:1/dir";
  config.cacheDir = cache.string();
  auto started = Manager::Start(io, config);
  ASSERT_TRUE(started.has_value()) << started.error().message();
  const auto mode = [](const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
  };
  EXPECT_EQ(mode(cache), 0700u);
  EXPECT_EQ(mode(cache / "name.x.example.net.key"), 0600u);
  EXPECT_EQ(mode(cache / "account.key"), 0600u);
  EXPECT_EQ(mode(cache / "name.x.example.net.crt"), 0644u);  // not a secret
}

}  // namespace
}  // namespace sshtunnel::acme
