// Secret files on real files: what reads as absent, a seed or an error; how
// a new validator seed is written; the environment secret; the faucet check.
#include "node/store/secrets.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "crypto/policy.h"
#include "store_test_util.h"

namespace z1 {
namespace {

using namespace store_test;

// The same 64-digit lower-case hex seed serves every test, so any expected Seed can be built from
// it with hex_seed.
const char* const kHex = "00112233445566778899aabbccddeeff0123456789abcdeffedcba9876543210";

// Every caller passes kHex or its upper-case form, both 64 hex digits, so the parse yields 32
// bytes.
Seed hex_seed(const std::string& hex) { return *from_hex_array<32>(hex); }

// The cast to unsigned char keeps bytes above 127 out of the negative range that std::toupper does
// not accept.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Sets L1_VALIDATOR_SECRET for one scope.
struct EnvSecret {
  // The overwrite flag 1 replaces any value already set, and the destructor unsets the variable,
  // so no later test sees it.
  explicit EnvSecret(const std::string& value) { ::setenv("L1_VALIDATOR_SECRET", value.c_str(), 1); }
  ~EnvSecret() { ::unsetenv("L1_VALIDATOR_SECRET"); }
};

// Names of what is in a folder, for "nothing else was created".
std::vector<std::string> listing(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename().string());
  // Sorting makes the listing independent of the order in which the directory is read.
  std::sort(names.begin(), names.end());
  return names;
}

// There are three outcomes: ok with an empty optional, ok with the seed, or an error naming the
// path. Missing files or parents read as absent. Outer white space is trimmed and upper case is
// taken. Any other length, a non-hex or inner space, empty content or a 0x prefix is malformed.
TEST(Secrets, LoadSecretCases) {
  const std::string folder = fresh_folder();
  write_text(folder + "/not-a-folder", "x");
  struct Case {
    const char* what;
    std::optional<std::string> content;  // absent: no file written
    std::string path_tail;
    enum { Absent, Seed, Malformed } expect;
  };
  const std::string hex = kHex;
  const std::vector<Case> cases = {
      {"missing", std::nullopt, "/missing.hex", Case::Absent},
      {"missing parent folder", std::nullopt, "/nowhere/secret.hex", Case::Absent},
      {"parent is a file", std::nullopt, "/not-a-folder/secret.hex", Case::Absent},
      {"exact", hex, "/exact.hex", Case::Seed},
      {"spaces and a final newline", "  " + hex + "  \n", "/spaced.hex", Case::Seed},
      {"tabs and CRLF", "\t" + hex + "\r\n", "/crlf.hex", Case::Seed},
      {"upper case", upper(hex), "/upper.hex", Case::Seed},
      {"63 digits", hex.substr(0, 63), "/short.hex", Case::Malformed},
      {"65 digits", hex + "0", "/long.hex", Case::Malformed},
      {"66 digits", hex + "00", "/longer.hex", Case::Malformed},
      {"not hex", "zz" + hex.substr(2), "/nothex.hex", Case::Malformed},
      {"space inside", hex.substr(0, 32) + " " + hex.substr(32), "/inner.hex", Case::Malformed},
      {"empty", std::string(), "/empty.hex", Case::Malformed},
      {"0x prefix", "0x" + hex, "/prefixed.hex", Case::Malformed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = folder + c.path_tail;
    // Cases without content write nothing, so their path never exists.
    if (c.content) write_text(path, *c.content);
    auto r = load_secret(path);
    switch (c.expect) {
      case Case::Absent:
        ASSERT_TRUE(r.ok()) << r.error();
        // r->has_value() asks the inner optional: ok but no seed.
        EXPECT_FALSE(r->has_value());
        break;
      case Case::Seed:
        ASSERT_TRUE(r.ok()) << r.error();
        ASSERT_TRUE(r->has_value());
        EXPECT_EQ(**r, hex_seed(hex));
        break;
      case Case::Malformed:
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), path + " must hold 64 hex characters");
        break;
    }
  }
}

// A secret that exists but cannot be read is an error, and the file is left
// alone: reading it as absent would make a new key replace the staked one.
TEST(Secrets, UnreadableSecretIsAnError) {
  const std::string folder = fresh_folder();
  const std::string dir_path = folder + "/secret.hex";
  std::filesystem::create_directory(dir_path);
  // The path exists but cannot be read as a file, so the error carries the system text, and the
  // directory is left as it was.
  auto r = load_secret(dir_path);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "cannot read " + dir_path + ": Is a directory");
  EXPECT_TRUE(std::filesystem::is_directory(dir_path));

  // A link that leads nowhere but to itself exists and cannot be opened.
  const std::string loop = folder + "/loop.hex";
  // The relative target resolves beside the link itself, so opening it loops until the system
  // gives up with the symbolic-link error.
  std::filesystem::create_symlink("loop.hex", loop);
  auto looped = load_secret(loop);
  ASSERT_FALSE(looped.ok());
  EXPECT_EQ(looped.error(), "cannot read " + loop + ": Too many levels of symbolic links");
  EXPECT_TRUE(std::filesystem::is_symlink(loop));

  // Permissions do not stop root, under which these tests often run; the
  // no-permission case can only be shown as another user.
  if (::geteuid() != 0) {
    const std::string locked = folder + "/locked.hex";
    write_text(locked, kHex);
    ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
    auto denied = load_secret(locked);
    ASSERT_FALSE(denied.ok());
    EXPECT_EQ(denied.error(), "cannot read " + locked + ": Permission denied");
    // A failed read leaves the mode at 0: load_secret does not change the file's permissions.
    EXPECT_EQ(file_mode(locked), 0u);
    ::chmod(locked.c_str(), 0600);
  }
}

// The seed bytes have no case, so building them from upper-case text still reads back as
// lower-case hex. The mode is 0600, and the listing shows that the write leaves no second file
// behind.
TEST(Secrets, WriteSecretIsOwnerOnlyLowerCaseAndLeavesNoTemporaryFile) {
  const std::string folder = fresh_folder();
  const std::string path = folder + "/validator-secret.hex";
  const Seed seed = hex_seed(upper(kHex));
  ASSERT_TRUE(write_secret(path, seed).ok());
  EXPECT_EQ(read_text(path), kHex);
  EXPECT_EQ(file_mode(path), 0600u);
  EXPECT_EQ(listing(folder), std::vector<std::string>{"validator-secret.hex"});

  // Writing again replaces the content in place.
  Seed other{};
  other.fill(0xAB);
  ASSERT_TRUE(write_secret(path, other).ok());
  std::string abab;
  // 32 bytes of 0xAB are written as "ab" 32 times, 64 characters.
  for (int i = 0; i < 32; ++i) abab += "ab";
  EXPECT_EQ(read_text(path), abab);
  EXPECT_EQ(listing(folder), std::vector<std::string>{"validator-secret.hex"});

  const std::string nowhere = folder + "/missing/secret.hex";
  // A missing parent folder makes the write fail with the system text, and the listing shows
  // nothing new in the data folder.
  auto failed = write_secret(nowhere, seed);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "cannot write " + nowhere + ": No such file or directory");
  EXPECT_EQ(listing(folder), std::vector<std::string>{"validator-secret.hex"});
}

// The first call draws a seed and stores it as 64 lower-case hex digits with mode 0600. The second
// call reads that file back unchanged, and a different folder gets a different seed.
TEST(Secrets, ValidatorSeedIsMadeOnceAndKept) {
  const std::string folder = fresh_folder();
  const std::string path = folder + "/validator-secret.hex";
  auto first = validator_seed(folder);
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(file_mode(path), 0600u);
  const std::string text = read_text(path);
  EXPECT_EQ(text, to_hex(*first));
  EXPECT_EQ(text.size(), 64u);
  EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos);

  auto second = validator_seed(folder);
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(read_text(path), text);

  // Another folder draws another seed.
  const std::string folder2 = folder + "/other";
  std::filesystem::create_directory(folder2);
  auto third = validator_seed(folder2);
  ASSERT_TRUE(third.ok()) << third.error();
  EXPECT_NE(*third, *first);
}

TEST(Secrets, ValidatorSeedUsesAnExistingFile) {
  const std::string folder = fresh_folder();
  // The stored text has a leading space, upper case and a newline; it is accepted as the seed and
  // left exactly as written, not rewritten to lower case.
  write_text(folder + "/validator-secret.hex", " " + upper(kHex) + "\n");
  auto seed = validator_seed(folder);
  ASSERT_TRUE(seed.ok()) << seed.error();
  EXPECT_EQ(*seed, hex_seed(kHex));
  EXPECT_EQ(read_text(folder + "/validator-secret.hex"), " " + upper(kHex) + "\n");
}

// A malformed or unreadable file stops validator_seed with the load error. The file is never
// replaced by a new seed, and no other file is created.
TEST(Secrets, ValidatorSeedStopsOnABadOrUnreadableFile) {
  {
    const std::string folder = fresh_folder();
    const std::string path = folder + "/validator-secret.hex";
    const std::string bad = std::string(kHex).substr(0, 63) + "\n";
    write_text(path, bad);
    auto seed = validator_seed(folder);
    ASSERT_FALSE(seed.ok());
    EXPECT_EQ(seed.error(), path + " must hold 64 hex characters");
    EXPECT_EQ(read_text(path), bad);
  }
  {
    const std::string folder = fresh_folder();
    const std::string path = folder + "/validator-secret.hex";
    std::filesystem::create_directory(path);
    auto seed = validator_seed(folder);
    ASSERT_FALSE(seed.ok());
    EXPECT_EQ(seed.error(), "cannot read " + path + ": Is a directory");
    EXPECT_TRUE(std::filesystem::is_directory(path));
    EXPECT_EQ(listing(folder), std::vector<std::string>{"validator-secret.hex"});
  }
}

TEST(Secrets, EnvironmentSecretTakesThePlaceOfTheFile) {
  const std::string folder = fresh_folder();
  {
    // The environment value is trimmed and read case-insensitively like a file, and nothing is
    // written to the folder.
    EnvSecret env("\t" + upper(kHex) + " \n");
    auto seed = validator_seed(folder);
    ASSERT_TRUE(seed.ok()) << seed.error();
    EXPECT_EQ(*seed, hex_seed(kHex));
    EXPECT_TRUE(listing(folder).empty());
  }
  {
    // The file is not even read: a malformed one does not matter.
    write_text(folder + "/validator-secret.hex", "nonsense");
    EnvSecret env(kHex);
    auto seed = validator_seed(folder);
    ASSERT_TRUE(seed.ok()) << seed.error();
    EXPECT_EQ(*seed, hex_seed(kHex));
    // Removing the file lets the following cases check that an empty folder stays empty.
    std::filesystem::remove(folder + "/validator-secret.hex");
  }
  for (const std::string& bad : {std::string(kHex).substr(0, 63), std::string(), std::string(kHex) + "00",
                                "g" + std::string(kHex).substr(1)}) {
    SCOPED_TRACE(bad);
    EnvSecret env(bad);
    auto seed = validator_seed(folder);
    ASSERT_FALSE(seed.ok());
    // A bad environment value fails with an error that names the variable, not a path, and no file
    // is made in its place.
    EXPECT_EQ(seed.error(), "L1_VALIDATOR_SECRET must hold 64 hex characters");
    EXPECT_TRUE(listing(folder).empty());
  }
}

// faucet_seed has four outcomes. No file is ok and empty. A matching file gives the seed. A
// mismatched address, or no faucet at all, gives one shared error. A malformed file gives the load
// error.
TEST(Secrets, FaucetSeedMustMatchGenesis) {
  const Seed seed = hex_seed(kHex);
  // The expected faucet address comes from the seed's ML-DSA-65 key, and seed_address must derive
  // the same one.
  const Address faucet = address(single(Keypair::from_seed(SchemeId::MlDsa65, seed).public_key()));
  EXPECT_EQ(seed_address(seed), faucet);
  Address other = faucet;
  // Flipping the lowest bit of the first byte gives an address that cannot equal the faucet.
  other[0] ^= 1;

  const std::string folder = fresh_folder();
  auto none = faucet_seed(folder, faucet);
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_FALSE(none->has_value());

  write_text(folder + "/faucet-secret.hex", std::string(kHex) + "\n");
  auto match = faucet_seed(folder, faucet);
  ASSERT_TRUE(match.ok()) << match.error();
  ASSERT_TRUE(match->has_value());
  EXPECT_EQ(**match, seed);

  const std::string mismatch_text = "faucet-secret.hex does not match the faucet in genesis.json";
  auto mismatch = faucet_seed(folder, other);
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.error(), mismatch_text);
  // With a secret file present but no faucet in genesis, the result is the same mismatch error,
  // not an empty result.
  auto no_faucet = faucet_seed(folder, std::nullopt);
  ASSERT_FALSE(no_faucet.ok());
  EXPECT_EQ(no_faucet.error(), mismatch_text);

  write_text(folder + "/faucet-secret.hex", "abc");
  auto malformed = faucet_seed(folder, faucet);
  ASSERT_FALSE(malformed.ok());
  EXPECT_EQ(malformed.error(), folder + "/faucet-secret.hex must hold 64 hex characters");
}

}  // namespace
}  // namespace z1
