// The keygen command: a fresh seed, its account address and public keys.
#include <fcntl.h>
#include <unistd.h>

#include <iostream>

#include "crypto/fault.h"
#include "crypto/keys.h"
#include "crypto/policy.h"
#include "node/cli/cli.h"

namespace z1 {

namespace {

// Reads until the seed is full, looping over short reads; a read error or end of file closes the
// descriptor and stops through fault_stop.
Seed read_urandom_seed() {
  Seed seed;
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) fault_stop("read /dev/urandom");
  size_t got = 0;
  while (got < seed.size()) {
    ssize_t n = ::read(fd, seed.data() + got, seed.size() - got);
    if (n <= 0) {
      ::close(fd);
      fault_stop("read /dev/urandom");
    }
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  return seed;
}

}  // namespace

int keygen(const Args& args) {
  const bool hybrid = has_flag(args, "--hybrid");
  Seed seed = read_urandom_seed();
  // In hybrid mode the same seed also derives the second keypair, so the one printed seed restores
  // both keys.
  Keypair ml = Keypair::from_seed(SchemeId::MlDsa65, seed);
  AuthPolicy policy;
  if (hybrid) {
    Keypair slh = Keypair::from_seed(SchemeId::SlhDsaSha2_128s, seed);
    policy = two_key_policy(ml.public_key(), slh.public_key());
  } else {
    policy = single(ml.public_key());
  }
  std::string text = "seed     " + to_hex(seed) + "\n";
  // The seed is wiped once its hex is in the text, and the text is wiped after printing.
  secure_wipe(seed.data(), seed.size());
  text += "address  " + to_hex(address(policy)) + "\n";
  for (const PublicKey& k : policy.keys)
    text += "key      " + std::string(scheme_name(k.scheme)) + ", " +
            std::to_string(k.bytes.size()) + " byte public key\n";
  text += "Keep the seed secret. Anyone holding it controls the address.\n";
  std::cout << text << std::flush;
  secure_wipe(text.data(), text.size());
  return 0;
}

}  // namespace z1
