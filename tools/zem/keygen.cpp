// zem keygen: makes an Ed25519 key pair for signing archives.
#include <cstdio>

#include "commands.h"
#include "failure.h"
#include "names.h"
#include "signing.h"

namespace zem::cli {

int runKeygen(const KeygenOptions& options) {
    const PublicKey key = generateKeyPair(options.output);
    std::printf("wrote %s.key (secret: keep it private) and %s.pub\npublic key %s\n",
                printable(options.output).c_str(), printable(options.output).c_str(),
                fingerprint(key).c_str());
    return std::fflush(stdout) == 0 ? kExitOk : kExitUsage;
}

}  // namespace zem::cli
