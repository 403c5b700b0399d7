// Ed25519 key pairs and signatures (see signing.h).
#include "signing.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "common.h"

#ifdef ZEM_HAVE_SODIUM
#include <sodium.h>
#endif
#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace zem::cli {
namespace {

constexpr const char* kPublicTag = "zem-ed25519-public";
constexpr const char* kSecretTag = "zem-ed25519-secret";
constexpr std::size_t kSecretKeySize = 64;

// The bytes of "TAG HEX" in a key file, or a Failure.
std::vector<std::uint8_t> readKeyFile(const std::string& path, const char* tag, std::size_t size) {
    std::ifstream in(pathFromUtf8(path), std::ios::binary);
    if (!in) throw Failure{kExitUsage, path + ": cannot read the key file"};
    std::string foundTag, hex;
    in >> foundTag >> hex;
    std::vector<std::uint8_t> bytes;
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    if (foundTag == tag && hex.size() == 2 * size) {
        for (std::size_t i = 0; i < size; ++i) {
            const int hi = digit(hex[2 * i]), lo = digit(hex[2 * i + 1]);
            if (hi < 0 || lo < 0) break;
            bytes.push_back(std::uint8_t(hi << 4 | lo));
        }
    }
    if (bytes.size() != size)
        throw Failure{kExitUsage, path + ": not a " + std::string(tag) + " key file"};
    return bytes;
}

#ifdef ZEM_HAVE_SODIUM
void initSodium() {
    if (sodium_init() < 0) throw Failure{kExitUsage, "the signing library cannot start"};
}

// Creates `path` for the secret key: readable by its owner only, and never
// an existing file or a link.
void writeSecretFile(const std::string& path, const std::string& text) {
#ifdef _WIN32
    (void)text;
    throw Failure{kExitUsage, path + ": keygen is not available on this system"};
#else
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        throw Failure{kExitUsage, path + ": cannot create (" + std::strerror(errno) +
                                      "); an existing key is never replaced"};
    const bool ok = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
    if (::close(fd) != 0 || !ok) {
        ::unlink(path.c_str());
        throw Failure{kExitUsage, path + ": write failed"};
    }
#endif
}
#endif

#ifndef ZEM_HAVE_SODIUM
[[noreturn]] void unavailable() {
    throw Failure{kExitUsage,
                  "signatures are not available in this build (it was built without "
                  "libsodium): keygen, --sign and --public-key cannot be used; verify still "
                  "checks the digests"};
}
#endif

}  // namespace

bool signingAvailable() {
#ifdef ZEM_HAVE_SODIUM
    return true;
#else
    return false;
#endif
}

void requireSigning() {
#ifndef ZEM_HAVE_SODIUM
    unavailable();
#endif
}

std::string fingerprint(const PublicKey& key) { return writer::hexOf(key); }

PublicKey loadPublicKey(const std::string& publicKeyFile) {
    const auto bytes = readKeyFile(publicKeyFile, kPublicTag, writer::kPublicKeySize);
    PublicKey key;
    std::copy(bytes.begin(), bytes.end(), key.begin());
    return key;
}

#ifdef ZEM_HAVE_SODIUM

PublicKey generateKeyPair(const std::string& name) {
    initSodium();
    PublicKey pub;
    std::uint8_t secret[kSecretKeySize];
    crypto_sign_keypair(pub.data(), secret);
    std::string secretText = std::string(kSecretTag) + " " + writer::hexOf(secret) + "\n";
    sodium_memzero(secret, sizeof secret);
    const std::string publicPath = name + ".pub";
    std::error_code ec;
    if (std::filesystem::exists(pathFromUtf8(publicPath), ec))
        throw Failure{kExitUsage, publicPath + ": exists; an existing key is never replaced"};
    writeSecretFile(name + ".key", secretText);
    sodium_memzero(secretText.data(), secretText.size());
    std::ofstream out(pathFromUtf8(publicPath), std::ios::binary);
    out << kPublicTag << ' ' << fingerprint(pub) << '\n';
    out.close();
    if (!out) throw Failure{kExitUsage, publicPath + ": write failed"};
    return pub;
}

writer::Signer loadSigner(const std::string& secretKeyFile) {
    initSodium();
    auto secret = readKeyFile(secretKeyFile, kSecretTag, kSecretKeySize);
    writer::Signer signer;
    std::copy(secret.begin() + 32, secret.end(), signer.publicKey.begin());
    // The secret key's second half must be the public key of its first.
    std::uint8_t check[crypto_sign_PUBLICKEYBYTES], full[kSecretKeySize];
    crypto_sign_seed_keypair(check, full, secret.data());
    const bool consistent = std::equal(check, check + sizeof check, signer.publicKey.begin());
    sodium_memzero(full, sizeof full);
    if (!consistent) throw Failure{kExitUsage, secretKeyFile + ": a damaged secret key"};
    signer.sign = [secret = std::move(secret)](std::span<const std::uint8_t> bytes) {
        std::array<std::uint8_t, writer::kSignatureSize> signature{};
        crypto_sign_detached(signature.data(), nullptr, bytes.data(), bytes.size(), secret.data());
        return signature;
    };
    return signer;
}

bool signatureHolds(const writer::DigestRecord& record, const PublicKey& key) {
    initSodium();
    if (!record.isSigned || record.publicKey != key) return false;
    const std::vector<std::uint8_t> bytes = writer::signedPart(record);
    return crypto_sign_verify_detached(record.signature.data(), bytes.data(), bytes.size(),
                                       key.data()) == 0;
}

#else

PublicKey generateKeyPair(const std::string&) { unavailable(); }
writer::Signer loadSigner(const std::string&) { unavailable(); }
bool signatureHolds(const writer::DigestRecord&, const PublicKey&) { unavailable(); }

#endif

}  // namespace zem::cli
