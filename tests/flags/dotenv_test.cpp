/*
 * Runs the dotenv parser on texts held in memory and the loader on files written to a temporary
 * directory. The parser hands back either the assignments or an error, while the loader's effect
 * is seen through getenv. Both tests that touch the process environment first set or clear the
 * names they depend on.
 */
#include "flags/dotenv.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

TEST(Dotenv, ParsesTheCommonForms) {
  ::setenv("DOTENV_TEST_HOME", "/home/x", 1);
  // D takes ${A} from the earlier A=1 of this same text and $DOTENV_TEST_HOME from the
  // environment, while the single quotes of C keep $A and \n as written.
  auto r = flags::parse_dotenv(
      "# comment\n"
      "\n"
      "A=1\n"
      "export B = two words \n"
      "C='single $A \\n'\n"
      "D=\"double\\n${A} $DOTENV_TEST_HOME\"\n"
      "E=value # trailing comment\n"
      "F=\"multi\nline\"\n"
      "G=\n"
      "H=a#b\n");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  const flags::EnvAssignments want = {
      {"A", "1"},          {"B", "two words"},  {"C", "single $A \\n"}, {"D", "double\n1 /home/x"},
      {"E", "value"},      {"F", "multi\nline"}, {"G", ""},              {"H", "a#b"},
  };
  EXPECT_EQ(*r, want);
}

TEST(Dotenv, RefusesMalformedFiles) {
  for (const char* text : {"JUSTAWORD\n", "A=1\nB C=2\n", "A=\"open\n", "1A=x\n", "A='x' junk\n"}) {
    EXPECT_FALSE(flags::parse_dotenv(text).has_value()) << text;
  }
}

TEST(Dotenv, AppliesWholeFileOnlyAndEnvironmentWins) {
  auto dir = std::filesystem::temp_directory_path() / ("dotenv_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto good = (dir / "good.env").string();
  const auto bad = (dir / "bad.env").string();
  std::ofstream(good) << "DOTENV_T_NEW=file\nDOTENV_T_SET=file\n";
  // The first line is valid, so a null DOTENV_T_BAD1 after loading shows that an error further
  // down holds back the whole file.
  std::ofstream(bad) << "DOTENV_T_BAD1=x\nnot an assignment\n";
  ::setenv("DOTENV_T_SET", "env", 1);
  ::unsetenv("DOTENV_T_NEW");
  ::unsetenv("DOTENV_T_BAD1");

  flags::load_dotenv(good);
  EXPECT_STREQ(std::getenv("DOTENV_T_NEW"), "file");
  EXPECT_STREQ(std::getenv("DOTENV_T_SET"), "env");

  flags::load_dotenv(bad);
  EXPECT_EQ(std::getenv("DOTENV_T_BAD1"), nullptr);
  flags::load_dotenv((dir / "missing.env").string());
  std::filesystem::remove_all(dir);
}

}  // namespace
