#include "sshtunnel/config/standalone.h"

#include "sshtunnel/config/settings.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[4096];
  while (p && fgets(buf, sizeof buf, p)) out += buf;
  if (p) ::pclose(p);
  return out;
}

class AuthorizedKeysTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = fs::temp_directory_path() / ("standalone_test_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    for (const char* name : {"k1", "k2"}) {
      run("ssh-keygen -q -t ed25519 -N '' -C 'comment " + std::string(name) + "' -f " + (dir_ / name).string());
      std::ifstream in(dir_ / (std::string(name) + ".pub"));
      std::string type, blob;
      in >> type >> blob;
      keys_.push_back(type + " " + blob);
      std::string fp = run("ssh-keygen -l -f " + (dir_ / name).string() + ".pub");
      fingerprints_.push_back(fp.substr(fp.find(' ') + 1, fp.find(' ', fp.find(' ') + 1) - fp.find(' ') - 1));
    }
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  static std::string write(const std::string& name, const std::string& content, mode_t mode = 0600) {
    const auto path = (dir_ / name).string();
    { std::ofstream(path, std::ios::trunc) << content; }
    ::chmod(path.c_str(), mode);
    return path;
  }

  static inline fs::path dir_;
  static inline std::vector<std::string> keys_;
  static inline std::vector<std::string> fingerprints_;
};

TEST_F(AuthorizedKeysTest, ReadsLabelsAndLaterLinesWin) {
  const std::string path = write("ok",
                                 "\n# comment\n" + keys_[0] + "  first\tlabel\x1b  \n" + keys_[1] + "\n" + keys_[0] +
                                     " second\n");
  auto keys = sshtunnel::readAuthorizedKeys(path);
  ASSERT_TRUE(keys.has_value()) << keys.error().message();
  ASSERT_EQ(keys->size(), 2u);
  EXPECT_EQ(keys->at(fingerprints_[0]).Label, "second");
  EXPECT_EQ(keys->at(fingerprints_[1]).Label, fingerprints_[1]);
  EXPECT_EQ(keys->at(fingerprints_[1]).Fingerprint, fingerprints_[1]);

  // 0644 is fine; a symlink to a good file is fine.
  ::chmod(path.c_str(), 0644);
  EXPECT_TRUE(sshtunnel::readAuthorizedKeys(path).has_value());
  const auto link = (dir_ / "link").string();
  fs::remove(link);
  fs::create_symlink(path, link);
  EXPECT_TRUE(sshtunnel::readAuthorizedKeys(link).has_value());
}

TEST_F(AuthorizedKeysTest, Errors) {
  const struct {
    std::string path;
    std::string message;
    bool prefix;
  } cases[] = {
      {(dir_ / "missing").string(), "stat authorized_keys: ", true},
      {dir_.string(), "authorized_keys is not a regular file", false},
      {write("gw", keys_[0] + "\n", 0664), "authorized_keys must not be group- or world-writable (mode 0664)", false},
      {write("ow", keys_[0] + "\n", 0646), "authorized_keys must not be group- or world-writable (mode 0646)", false},
      {write("opt", "\n# c\nno-pty " + keys_[0] + "\n"), "authorized_keys line 3 uses unsupported key options", false},
      {write("bad", keys_[0] + "\nssh-ed25519 AAAA!!!\n"), "parse authorized_keys line 2", false},
      {write("long", std::string(70000, 'a') + "\n"), "read authorized_keys: ", true},
      {write("big", std::string((4 << 20) + 1, '\n')), "authorized_keys must be a regular, non-writable-by-others file of at most 4 MiB", false},
  };
  for (const auto& c : cases) {
    auto r = sshtunnel::readAuthorizedKeys(c.path);
    ASSERT_FALSE(r.has_value()) << c.path;
    if (c.prefix) {
      EXPECT_EQ(r.error().message().rfind(c.message, 0), 0u) << r.error().message();
    } else {
      EXPECT_EQ(r.error().message(), c.message);
    }
  }
  // Exactly 4 MiB passes the size checks.
  std::string exact = keys_[0] + "\n";
  while (exact.size() + 1000 < (4u << 20)) exact += std::string(999, '#') + "\n";
  exact += std::string((4u << 20) - exact.size() - 1, '#') + "\n";
  ASSERT_EQ(exact.size(), 4u << 20);
  EXPECT_TRUE(sshtunnel::readAuthorizedKeys(write("exact", exact)).has_value());
}

// An unchanged file is served from the parsed copy (the same object, not parsed again); any edit, a
// mode change or a replaced file is seen by the very next call, and a broken file is never served stale.
TEST_F(AuthorizedKeysTest, CurrentKeysParseAgainOnlyWhenTheFileChanges) {
  const std::string path = write("cached", keys_[0] + " one\n");
  // Written a minute ago: a file written moments ago is parsed every time, as it may change again within
  // the same file-time tick.
  const timespec times[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 60, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  auto first = sshtunnel::currentAuthorizedKeys(path);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  auto again = sshtunnel::currentAuthorizedKeys(path);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(first->get(), again->get()) << "an unchanged file is not parsed again";

  { std::ofstream(path, std::ios::app) << keys_[1] << " two\n"; }
  auto edited = sshtunnel::currentAuthorizedKeys(path);
  ASSERT_TRUE(edited.has_value());
  EXPECT_EQ((*edited)->size(), 2u);

  ::chmod(path.c_str(), 0666);
  auto writable = sshtunnel::currentAuthorizedKeys(path);
  ASSERT_FALSE(writable.has_value());
  EXPECT_EQ(writable.error().message(), "authorized_keys must not be group- or world-writable (mode 0666)");
  ::chmod(path.c_str(), 0600);

  // Replaced by rename, as editors and configuration tools do: a new file, even of the same size.
  const std::string next = write("cached.next", keys_[1] + " one\n");
  fs::rename(next, path);
  auto replaced = sshtunnel::currentAuthorizedKeys(path);
  ASSERT_TRUE(replaced.has_value());
  ASSERT_EQ((*replaced)->size(), 1u);
  EXPECT_EQ((*replaced)->count(fingerprints_[1]), 1u);

  fs::remove(path);
  EXPECT_FALSE(sshtunnel::currentAuthorizedKeys(path).has_value());
}

TEST(StandaloneLabel, Sanitises) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"  alice@host ", "alice@host"},
      {"a\tb\x1b" "c\x7f" "d", "abcd"},
      {"\xe2\x80\x83 wide space \xc2\xa0", "wide space"},
      {"bad\xff" "byte", "bad\xef\xbf\xbd" "byte"},
      {std::string(300, 'x'), std::string(200, 'x')},
      {std::string(199, 'x') + "\xc3\xa9", std::string(199, 'x') + "\xc3"},  // a cut may split a character
  };
  for (const auto& c : cases) EXPECT_EQ(sshtunnel::sanitizeStandaloneLabel(c.in), c.out) << c.in;
}

TEST(ReservedSubdomains, ParseAndMatch) {
  auto set = sshtunnel::parseReservedSubdomains(" API , .status., ,Admin,a.b.");
  EXPECT_EQ(set, (std::set<std::string>{"a.b", "admin", "api", "status"}));
  EXPECT_TRUE(sshtunnel::parseReservedSubdomains("").empty());

  EXPECT_FALSE(sshtunnel::isStandaloneReservedSubdomain("admin.example.com", "example.com")) << "no snapshot yet";
  auto config = std::make_shared<sshtunnel::standaloneConfig>();
  config->reserved = sshtunnel::parseReservedSubdomains("admin,api,console,status,www,a.b");
  sshtunnel::publishStandaloneConfigForTests(config);
  const struct {
    const char* host;
    bool reserved;
  } cases[] = {
      {"admin.example.com", true},  {"ADMIN.example.com.", true}, {" www.Example.COM ", true},
      {"x.admin.example.com", true},  {"a.b.example.com", true}, {"admin", true}, {"c.a.b.example.com", true},
      {"b.example.com", false},       {"admins.example.com", false}, {"xadmin.example.com", false},
      {"admin.other.org", false},   {"myapp.example.com", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sshtunnel::isStandaloneReservedSubdomain(c.host, ".example.com."), c.reserved) << c.host;
  }
  sshtunnel::publishStandaloneConfigForTests(nullptr);
}

}  // namespace
