#include "sshtunnel/config/host_keys.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;

class HostKeysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("host_keys_test_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static unsigned mode(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 0777;
  }

  fs::path dir_;
};

TEST_F(HostKeysTest, MissingFileIsRecognisableThroughTheWrapping) {
  auto r = sshtunnel::loadHostKey((dir_ / "nope").string());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message().rfind("load private key: ", 0), 0u) << r.error().message();
  EXPECT_TRUE(r.error().is(std::errc::no_such_file_or_directory));
}

TEST_F(HostKeysTest, GarbageIsAParseError) {
  std::ofstream(dir_ / "bad") << "not a key\n";
  auto r = sshtunnel::loadHostKey((dir_ / "bad").string());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message().rfind("parse private key: ", 0), 0u) << r.error().message();
}

TEST_F(HostKeysTest, GeneratesIntoNewDirectoryThenReuses) {
  const auto path = dir_ / "a" / "b" / "host_ed25519";
  auto first = sshtunnel::loadOrGenerateEd25519HostKey(path.string());
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(mode(dir_ / "a"), 0700u);
  EXPECT_EQ(mode(dir_ / "a" / "b"), 0700u);
  EXPECT_EQ(mode(path), 0600u);
  const std::string pem = slurp(path);
  EXPECT_EQ(pem.rfind("-----BEGIN OPENSSH PRIVATE KEY-----\n", 0), 0u);
  EXPECT_EQ(first->public_key().type(), "ssh-ed25519");

  auto second = sshtunnel::loadOrGenerateEd25519HostKey(path.string());
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->public_key().blob(), first->public_key().blob());
  EXPECT_EQ(slurp(path), pem);

  // ssh-keygen reads it and sees our comment.
  const std::string cmd = "ssh-keygen -l -f " + path.string() + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char line[512] = {};
  ASSERT_NE(fgets(line, sizeof line, p), nullptr);
  ::pclose(p);
  EXPECT_NE(std::string(line).find(first->public_key().fingerprint() + " zelvio ed25519 host key (ED25519)"),
            std::string::npos)
      << line;
}

TEST_F(HostKeysTest, BrokenExistingFileIsNeverOverwritten) {
  const auto path = dir_ / "host_ed25519";
  std::ofstream(path) << "garbage";
  auto r = sshtunnel::loadOrGenerateEd25519HostKey(path.string());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message().rfind("parse private key: ", 0), 0u);
  EXPECT_EQ(slurp(path), "garbage");

  if (::geteuid() != 0) {  // root reads any file
    ::chmod(path.c_str(), 0);
    auto unreadable = sshtunnel::loadOrGenerateEd25519HostKey(path.string());
    ASSERT_FALSE(unreadable.has_value());
    EXPECT_TRUE(unreadable.error().is(std::errc::permission_denied));
  }
}

TEST_F(HostKeysTest, LoadHostKeysOrderAndErrors) {
  auto none = sshtunnel::loadHostKeys("", "");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "at least one SSH host key path is required");

  const auto rsa = dir_ / "rsa";
  ASSERT_EQ(std::system(("ssh-keygen -q -t rsa -b 2048 -N '' -f " + rsa.string()).c_str()), 0);
  auto both = sshtunnel::loadHostKeys(rsa.string(), (dir_ / "ed").string());
  ASSERT_TRUE(both.has_value()) << both.error().message();
  ASSERT_EQ(both->size(), 2u);
  EXPECT_EQ((*both)[0].public_key().type(), "ssh-rsa");
  EXPECT_EQ((*both)[1].public_key().type(), "ssh-ed25519");

  auto missing_first = sshtunnel::loadHostKeys((dir_ / "missing").string(), (dir_ / "ed").string());
  ASSERT_FALSE(missing_first.has_value());
  EXPECT_TRUE(missing_first.error().is(std::errc::no_such_file_or_directory));
}

}  // namespace
