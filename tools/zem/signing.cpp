// Ed25519 key pairs and signatures (see signing.h).
#include "signing.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "digests.h"
#include "failure.h"
#include "names.h"
#include "writer/output_file.h"

#ifdef ZEM_HAVE_SODIUM
#include <sodium.h>

#include "blake2b.h"
#endif
#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
// After windows.h, which they need.
#include <sddl.h>
#else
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

#ifdef _WIN32
// The system's text for a Windows error code, without its line end.
std::string windowsReason(DWORD code) {
    char text[256] = {};
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             code, 0, text, sizeof text, nullptr);
    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r' || text[n - 1] == '.')) --n;
    return n > 0 ? std::string(text, n) : "error " + std::to_string(code);
}
#endif

#ifdef _WIN32
// Creates `path` for the secret key: readable by its owner only, and never
// an existing file or a link.  The file gets a protected access list
// (nothing inherited from its folder) that grants the user who runs the
// tool alone any access: the counterpart of mode 0600, which the private
// temporary of an output file does not carry on this system.
void writeSecretFile(const std::string& path, const std::string& text) {
    const std::string refused = "; an existing key is never replaced";
    HANDLE token = nullptr;
    std::vector<std::uint8_t> user(256);
    DWORD needed = 0;
    bool known = OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
    if (known && !GetTokenInformation(token, TokenUser, user.data(), DWORD(user.size()), &needed)) {
        user.resize(needed);
        known = GetTokenInformation(token, TokenUser, user.data(), DWORD(user.size()), &needed);
    }
    if (token) CloseHandle(token);
    LPWSTR sid = nullptr;
    if (!known ||
        !ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &sid))
        throw Failure{kExitUsage, path + ": cannot tell which user runs the tool"};
    const std::wstring descriptor = L"D:P(A;;FA;;;" + std::wstring(sid) + L")";
    LocalFree(sid);
    SECURITY_ATTRIBUTES attributes{sizeof attributes, nullptr, FALSE};
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(
            descriptor.c_str(), SDDL_REVISION_1, &attributes.lpSecurityDescriptor, nullptr))
        throw Failure{kExitUsage, path + ": cannot make the key file's access list"};
    const std::wstring name = pathFromUtf8(path).wstring();
    HANDLE file = CreateFileW(name.c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    LocalFree(attributes.lpSecurityDescriptor);
    if (file == INVALID_HANDLE_VALUE)
        throw Failure{kExitUsage,
                      path + ": cannot create (" + windowsReason(GetLastError()) + ")" + refused};
    DWORD written = 0;
    const bool ok = WriteFile(file, text.data(), DWORD(text.size()), &written, nullptr) &&
                    written == text.size();
    if (!CloseHandle(file) || !ok) {
        DeleteFileW(name.c_str());
        throw Failure{kExitUsage, path + ": write failed"};
    }
}
#else
// Writes the secret key through a private temporary (mode 0600 from its
// creation) put in place by commit(), which gives a new file the mode the
// umask leaves: 0600 under the umask set here for that moment.
void writeSecretFile(const std::string& path, const std::string& text) {
    writer::OutputFile file(path);
    if (!file.good() || !file.append(text.data(), text.size()))
        throw Failure{kExitUsage, file.error()};
    const mode_t umaskBefore = ::umask(077);
    const std::string error = file.commit();
    ::umask(umaskBefore);
    if (!error.empty()) throw Failure{kExitUsage, error};
}
#endif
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

namespace {

// The key pair NAME.key and NAME.pub, neither of which may exist yet (an
// existing key is never replaced; a link counts as existing).  Each is
// written through a private temporary, never through a link, and put in
// place whole; when the public key cannot be, the secret one goes too, so
// that a failure leaves neither.
void writeKeyPair(const std::string& name, const std::string& secretText,
                  const std::string& publicText) {
    const std::string secretPath = name + ".key", publicPath = name + ".pub";
    for (const std::string& path : {secretPath, publicPath}) {
        std::error_code ec;
        if (std::filesystem::symlink_status(pathFromUtf8(path), ec).type() !=
            std::filesystem::file_type::not_found)
            throw Failure{kExitUsage, path + ": exists; an existing key is never replaced"};
    }
    writer::OutputFile publicFile(publicPath);
    if (!publicFile.good() || !publicFile.append(publicText.data(), publicText.size()))
        throw Failure{kExitUsage, publicFile.error()};
    writeSecretFile(secretPath, secretText);
    if (const std::string error = publicFile.commit(); !error.empty()) {
        std::error_code ec;
        std::filesystem::remove(pathFromUtf8(secretPath), ec);
        throw Failure{kExitUsage, error};
    }
}

}  // namespace

PublicKey generateKeyPair(const std::string& name) {
    initSodium();
    PublicKey pub;
    std::uint8_t secret[kSecretKeySize];
    crypto_sign_keypair(pub.data(), secret);
    std::string secretText = std::string(kSecretTag) + " " + writer::hexOf(secret) + "\n";
    sodium_memzero(secret, sizeof secret);
    writeKeyPair(name, secretText, std::string(kPublicTag) + ' ' + fingerprint(pub) + '\n');
    sodium_memzero(secretText.data(), secretText.size());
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
    signer.strongHasher = [] { return std::make_unique<Blake2bHasher>(); };
    return signer;
}

bool signatureHolds(const writer::DigestRecord& record, const PublicKey& key) {
    initSodium();
    if (!record.isSigned || record.publicKey != key) return false;
    const std::vector<std::uint8_t> bytes = writer::signedPart(record);
    return crypto_sign_verify_detached(record.signature.data(), bytes.data(), bytes.size(),
                                       key.data()) == 0;
}

bool strongDigestHolds(const std::string& path, const writer::DigestRecord& record) {
    initSodium();
    if (!record.hasStrong()) return false;
    Blake2bHasher hasher;
    return readCoveredBytes(
               path, record,
               [&](const std::uint8_t* bytes, std::size_t n) { hasher.update(bytes, n); }) &&
           hasher.digest() == record.strong;
}

#else

PublicKey generateKeyPair(const std::string&) { unavailable(); }
bool strongDigestHolds(const std::string&, const writer::DigestRecord&) { unavailable(); }
writer::Signer loadSigner(const std::string&) { unavailable(); }
bool signatureHolds(const writer::DigestRecord&, const PublicKey&) { unavailable(); }

#endif

}  // namespace zem::cli
