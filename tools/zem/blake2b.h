// BLAKE2b-256 (libsodium's generic hash) as the writer's StrongHasher: the
// cryptographic digest that a signed digest record holds.  Only for code
// built with libsodium.
#pragma once

#include <sodium.h>

#include "writer/digest.h"

namespace zem::cli {

class Blake2bHasher final : public writer::StrongHasher {
public:
    Blake2bHasher() { crypto_generichash_init(&state_, nullptr, 0, writer::kStrongDigestSize); }
    void update(const std::uint8_t* bytes, std::size_t n) override {
        crypto_generichash_update(&state_, bytes, n);
    }
    writer::StrongDigest digest() override {
        writer::StrongDigest d;
        crypto_generichash_final(&state_, d.data(), d.size());
        return d;
    }

private:
    crypto_generichash_state state_;
};

}  // namespace zem::cli
