// The one writer path (archive_builder.h): entries placed in order, block by
// block, into the part set.
#include "writer/archive_builder.h"

#include <stdexcept>

#include "writer/entry_coding.h"

namespace zem::writer {

ArchiveBuilder::ArchiveBuilder(const std::string& path, std::size_t count,
                               std::optional<std::uint64_t> seed, const Options& options,
                               const StreamHooks& hooks)
    : options_(options),
      reserved_(seed),
      contents_(count),
      parts_(path, options, hooks, reserved_, contents_) {
    parts_.table().reserve(count);
}

void ArchiveBuilder::beginEntry(const EntryHead& head, const Digest* content) {
    endEntry();
    entry_ = head.index;
    name_ = &head.name;
    block_ = 0;
    previous_ = 0;
    hashing_ = options_.digests && content == nullptr;
    if (hashing_) hasher_.reset(contentSeedOf(options_));
    if (options_.digests && content != nullptr) contents_[head.index] = *content;
    parts_.beginEntry();
    parts_.table().push_back(writeEntryHeader(parts_.file(), head, options_, reserved_));
}

void ArchiveBuilder::addBlock(std::vector<std::uint8_t>& payload,
                              std::span<const std::uint8_t> input) {
    if (hashing_) hasher_.update(input.data(), input.size());
    writeBlock(parts_.file(), payload, block_++, previous_, options_);
    // A cut comes first: a part limit of at most 2 GiB moves the entry
    // before its part passes that.
    parts_.grew(*name_);
    if (parts_.file().offset() > std::uint64_t(INT32_MAX))
        throw std::runtime_error("the archive would exceed 2 GiB (2,147,483,647 bytes)");
}

std::string ArchiveBuilder::commit(WriteResult& result) {
    endEntry();
    return parts_.commit(result);
}

// The entry written last gets its hashed content digest, before a part
// that holds it is finished.
void ArchiveBuilder::endEntry() {
    if (entry_ && hashing_) contents_[*entry_] = hasher_.digest();
    entry_.reset();
    hashing_ = false;
}

}  // namespace zem::writer
