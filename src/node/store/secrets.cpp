#include "node/store/secrets.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "crypto/os_random.h"
#include "crypto/policy.h"
#include "node/store/data_folder.h"
#include "node/store/file_io.h"
#include "node/text.h"

namespace z1 {

using store_io::error_text;

namespace {

// A secret file has no business being large; this only bounds what a wrong
// path (a log, a device) can make the node read before calling it malformed.
constexpr size_t kMaxSecretFile = 64 * 1024;

// 64 hex digits after trimming, either case.
std::optional<Seed> parse_seed(std::string_view text) { return from_hex_array<32>(trim(text)); }

// Wipes a string that held key material before it is released.
void wipe(std::string& s) {
  if (!s.empty()) secure_wipe(s.data(), s.size());
  s.clear();
}

std::string parent_folder(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

Result<std::optional<Seed>, std::string> load_secret(const std::string& path) {
  const std::string malformed = path + " must hold 64 hex characters";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only a file that is not there is absent; anything else that keeps us
    // from reading an existing key must not lead to a new key written over
    // it.
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<Seed>{};
    return Err{"cannot read " + path + ": " + error_text(errno)};
  }
  std::string text;
  char buf[512];
  bool too_large = false;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      secure_wipe(buf, sizeof(buf));
      wipe(text);
      return Err{"cannot read " + path + ": " + error_text(err)};
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > kMaxSecretFile) {
      too_large = true;
      break;
    }
  }
  ::close(fd);
  secure_wipe(buf, sizeof(buf));
  std::optional<Seed> seed;
  if (!too_large) seed = parse_seed(text);
  wipe(text);
  if (!seed) return Err{malformed};
  return std::optional<Seed>{*seed};
}

Result<Unit, std::string> write_secret(const std::string& path, const Seed& seed) {
  static std::atomic<uint64_t> counter{0};
  auto failed = [&](int err) -> Result<Unit, std::string> {
    return Err{"cannot write " + path + ": " + error_text(err)};
  };

  // A name of our own in the same folder, so the rename below is atomic and
  // never meets a stale temporary file of an earlier run.
  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temp = path + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    fd = ::open(temp.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return failed(errno);
  }
  if (fd < 0) return failed(EEXIST);

  std::string hex = to_hex(seed);
  bool ok = store_io::write_all(fd, reinterpret_cast<const uint8_t*>(hex.data()), hex.size()) && ::fsync(fd) == 0;
  int err = errno;
  wipe(hex);
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (ok && ::rename(temp.c_str(), path.c_str()) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    ::unlink(temp.c_str());
    return failed(err);
  }
  // The rename itself is only durable once the folder is flushed.
  int dir = ::open(parent_folder(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return failed(errno);
  if (::fsync(dir) != 0) {
    err = errno;
    ::close(dir);
    return failed(err);
  }
  ::close(dir);
  return Unit{};
}

Result<Seed, std::string> validator_seed(const std::string& folder) {
  if (const char* env = std::getenv("L1_VALIDATOR_SECRET")) {
    auto seed = parse_seed(env);
    if (!seed) return Err{std::string("L1_VALIDATOR_SECRET must hold 64 hex characters")};
    return *seed;
  }
  const std::string path = join_path(folder, kValidatorSecretFile);
  auto loaded = load_secret(path);
  if (!loaded) return Err{loaded.error()};
  if (*loaded) return **loaded;

  Seed seed{};
  std::string error;
  if (!os_random(seed.data(), seed.size(), error)) return Err{"cannot read random bytes: " + error};
  auto written = write_secret(path, seed);
  if (!written) {
    secure_wipe(seed.data(), seed.size());
    return Err{written.error()};
  }
  return seed;
}

Result<std::string, std::string> fresh_node_token(const std::string& folder) {
  Seed token{};
  std::string error;
  if (!os_random(token.data(), token.size(), error)) return Err{"cannot read random bytes: " + error};
  auto written = write_secret(join_path(folder, kNodeTokenFile), token);
  if (!written) return Err{written.error()};
  return to_hex(token);
}

Result<std::optional<Seed>, std::string> faucet_seed(const std::string& folder,
                                                     const std::optional<Address>& genesis_faucet) {
  auto loaded = load_secret(join_path(folder, kFaucetSecretFile));
  if (!loaded) return Err{loaded.error()};
  if (!*loaded) return std::optional<Seed>{};
  if (!genesis_faucet || seed_address(**loaded) != *genesis_faucet) {
    return Err{std::string("faucet-secret.hex does not match the faucet in genesis.json")};
  }
  return *loaded;
}

Address seed_address(const Seed& seed) {
  return address(single(Keypair::from_seed(SchemeId::MlDsa65, seed).public_key()));
}

}  // namespace z1
