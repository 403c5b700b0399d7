// Ed25519 key pairs and signatures of the digest record.
//
// A signed record (version 2) also holds a BLAKE2b-256 of the archive's
// bytes, which the signature covers; records signed before it (version 1)
// hold only XXH3 digests, which do not prove origin.
//
// Key files are one line of text: "zem-ed25519-public HEX" (32 bytes) and
// "zem-ed25519-secret HEX" (64 bytes: libsodium's secret key, which holds
// the public key in its second half).  A public key's fingerprint is its
// hexadecimal text: 64 digits, nothing shortened that could be forged.
//
// Making keys and signatures needs libsodium; builds without it (the
// Windows cross build: Debian has no libsodium for it) can still show which
// key signed an archive, but neither make keys and signatures nor check
// them: those throw a Failure that says signatures are not available.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "writer/digest.h"

namespace zem::cli {

using PublicKey = std::array<std::uint8_t, writer::kPublicKeySize>;

bool signingAvailable();
// Throws the Failure that says signatures are not available, in a build
// without them; does nothing in others.
void requireSigning();

// Writes NAME.key (mode 0600, never over an existing file) and NAME.pub;
// returns the public key.  Throws Failure.
PublicKey generateKeyPair(const std::string& name);

// The signer for `pack --sign`, from a secret key file.  Throws Failure.
writer::Signer loadSigner(const std::string& secretKeyFile);

// A public key file's key.  Throws Failure.
PublicKey loadPublicKey(const std::string& publicKeyFile);

std::string fingerprint(const PublicKey& key);

// True when `record` is signed by `key` and the signature holds.
bool signatureHolds(const writer::DigestRecord& record, const PublicKey& key);

// True when the BLAKE2b-256 of the archive's bytes at `path` is the one
// `record` holds (a signed record of version 2); false when it differs or
// the file cannot be read.
bool strongDigestHolds(const std::string& path, const writer::DigestRecord& record);

}  // namespace zem::cli
