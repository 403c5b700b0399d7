// The private temporary of a new archive and its durable rename, and the
// comparison with the file it replaces (see output_file.h).  Writes go
// through a buffer of 1 MiB: an archive of many small entries is written in
// small pieces; the file it replaces is read in pieces of 1 MiB too.
#include "writer/output_file.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <random>

#include "writer/output_file_system.h"
#include "writer/part_files.h"

namespace zem::writer {
namespace {

std::atomic<TemporaryWatch*> watch{nullptr};

constexpr std::size_t kBufferSize = std::size_t(1) << 20;
constexpr int kNameAttempts = 16;

// "<path>.<12 hexadecimal digits>.tmp", the digits drawn afresh each call.
std::string temporaryNameFor(const std::string& path) {
    std::random_device random;
    const std::uint64_t value = (std::uint64_t(random()) << 32 | random()) & 0xFFFFFFFFFFFF;
    char suffix[24];
    std::snprintf(suffix, sizeof suffix, ".%012llx.tmp", static_cast<unsigned long long>(value));
    return path + suffix;
}

// Whether `path` names the file `ours` describes.
bool pathNames(const std::string& path, const system::FileStamp& ours) {
    system::FileStamp there;
    return system::stampOf(path, there) && there.sameFile(ours);
}

}  // namespace

OutputFile::OutputFile(std::string finalPath) : final_(std::move(finalPath)) {
    buffer_.reserve(kBufferSize);
    std::string why;
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        temporary_ = temporaryNameFor(final_);
        watching_ = watch.load();
        if (watching_) watchToken_ = watching_->begin(temporary_);
        const system::File::Created created = file_.createNew(temporary_);
        if (created == system::File::Created::yes) {
            openFinal();
            return;
        }
        why = system::lastError();  // before the watch can change it
        endWatch();
        if (created == system::File::Created::refused) break;
    }
    error_ = "cannot create " + temporary_ + ": " + why;
    temporary_.clear();
}

void setTemporaryWatch(TemporaryWatch* w) { watch.store(w); }

void OutputFile::endWatch() {
    if (watching_) watching_->end(watchToken_);
    watching_ = nullptr;
    watchToken_ = nullptr;
}

OutputFile::~OutputFile() { discard(); }

bool OutputFile::fail(const std::string& what) {
    if (error_.empty()) error_ = "cannot " + what + " " + temporary_ + ": " + system::lastError();
    return false;
}

std::string OutputFile::failed(const std::string& what) {
    fail(what);
    return error_;
}

void OutputFile::discard() {
    closeFinal();
    file_.close();
    if (!committed_ && !temporary_.empty()) system::removeQuietly(temporary_);
    endWatch();
    temporary_.clear();
}

bool OutputFile::append(const void* data, std::size_t n) {
    if (!good()) return false;
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    hashPart(bytes, n);
    if (matching_) {
        const std::size_t same = matchFinal(bytes, n);
        bytes += same;
        n -= same;
        if (n == 0) return true;
        if (!diverge()) return false;
    }
    size_ += n;
    while (n > 0) {
        if (buffer_.size() == kBufferSize && !flush()) return false;
        const std::size_t take = std::min(n, kBufferSize - buffer_.size());
        buffer_.insert(buffer_.end(), bytes, bytes + take);
        bytes += take;
        n -= take;
    }
    return true;
}

// Writes the buffer where the file ends.
bool OutputFile::flush() {
    if (!good()) return false;
    if (!file_.writeAt(written_, buffer_.data(), buffer_.size())) return fail("write");
    written_ += buffer_.size();
    buffer_.clear();
    return true;
}

bool OutputFile::reserve(std::size_t n) {
    if (!good()) return false;
    if (matching_ && n <= finalSize_ - size_) {
        // Their bytes are kept (and hashed in order) to be compared once ours
        // are known.
        Reserved r;
        r.offset = size_;
        r.ours.assign(n, 0);
        while (r.theirs.size() < n) {
            std::size_t available = 0;
            const std::uint8_t* theirs = finalAt(size_ + r.theirs.size(), available);
            if (!theirs) break;
            r.theirs.insert(r.theirs.end(), theirs,
                            theirs + std::min(available, n - r.theirs.size()));
        }
        if (r.theirs.size() == n) {
            finalHash_->update(r.theirs.data(), n);
            size_ += n;
            reserved_.push_back(std::move(r));
            partSpoiled_ = true;
            return true;
        }
    }
    // Written as zeros (and compared as such while nothing differs).
    const std::vector<std::uint8_t> zeros(n, 0);
    const bool ok = append(zeros.data(), zeros.size());
    partSpoiled_ = true;
    return ok;
}

bool OutputFile::writeAt(std::uint64_t offset, const void* data, std::size_t n) {
    if (!good()) return false;
    if (offset > size_ || n > size_ - offset) {
        if (error_.empty()) error_ = "a write past the end of " + temporary_;
        return false;
    }
    spoilParts(offset, n);
    if (matching_) {
        for (Reserved& r : reserved_) {
            if (offset >= r.offset && offset + n <= r.offset + r.ours.size()) {
                std::memcpy(r.ours.data() + (offset - r.offset), data, n);
                return true;
            }
        }
        if (!diverge()) return false;
    }
    return transferAt(offset, const_cast<void*>(data), n, true);
}

bool OutputFile::readAt(std::uint64_t offset, void* data, std::size_t n) {
    if (!good()) return false;
    if (offset > size_ || n > size_ - offset) {
        if (error_.empty()) error_ = "a read past the end of " + temporary_;
        return false;
    }
    if (!matching_) return transferAt(offset, data, n, false);
    // Nothing written yet: the final file's bytes, and ours where reserved.
    auto* out = static_cast<std::uint8_t*>(data);
    if (!readFinal(offset, out, n)) return false;
    for (const Reserved& r : reserved_) {
        const std::uint64_t from = std::max(offset, r.offset);
        const std::uint64_t to = std::min(offset + n, r.offset + r.ours.size());
        if (from < to)
            std::memcpy(out + (from - offset), r.ours.data() + (from - r.offset),
                        std::size_t(to - from));
    }
    return true;
}

bool OutputFile::truncate(std::uint64_t size) {
    if (!good()) return false;
    if (size > size_) return fail("truncate");
    // Bytes hashed as parts of the file past the new end are gone.
    std::erase_if(parts_, [&](const Part& p) { return p.to > size; });
    if (partFrom_ >= size) {
        if (part_) part_->reset();
        partFrom_ = size;
        partSpoiled_ = false;
    } else {
        partSpoiled_ = true;
    }
    // Only the parts of a split archive truncate, when an entry moves on
    // to the next part; its bytes were compared with the end of the file
    // it replaces, which holds the table there: they differ.
    if (matching_ && !diverge()) return false;
    if (!flush()) return false;
    if (!file_.truncate(size)) return fail("truncate");
    written_ = size;
    size_ = size;
    return true;
}

// ------------------------------------------------------------- parts --

void OutputFile::hashPart(const std::uint8_t* bytes, std::size_t n) {
    if (!part_) part_.emplace();
    part_->update(bytes, n);
}

void OutputFile::cut() {
    if (size_ > partFrom_ && !partSpoiled_ && part_)
        parts_.push_back({partFrom_, size_, part_->digest()});
    if (part_) part_->reset();
    partFrom_ = size_;
    partSpoiled_ = false;
}

void OutputFile::spoilParts(std::uint64_t offset, std::size_t n) {
    std::erase_if(parts_, [&](const Part& p) { return p.from < offset + n && offset < p.to; });
    if (offset + n > partFrom_) partSpoiled_ = true;
}

// ------------------------------------------------ the file it replaces --

void OutputFile::openFinal() {
    system::FileStamp stamp;
    if (!finalFile_.openToRead(final_)) return;
    if (!finalFile_.stamp(stamp)) {
        finalFile_.close();
        return;
    }
    finalStamp_ = stamp;
    finalSize_ = stamp.size;
    matching_ = true;
    window_ = std::make_unique<std::uint8_t[]>(kBufferSize);
    finalHash_.emplace();
}

void OutputFile::closeFinal() { finalFile_.close(); }

bool OutputFile::readFinal(std::uint64_t offset, std::uint8_t* out, std::size_t n) {
    if (finalFile_.readAt(offset, out, n)) return true;
    if (error_.empty()) error_ = final_ + " changed while the archive was compared with it";
    return false;
}

const std::uint8_t* OutputFile::finalAt(std::uint64_t at, std::size_t& available) {
    if (at >= finalSize_) return nullptr;
    if (at < windowFrom_ || at >= windowFrom_ + windowSize_) {
        const auto want = std::size_t(std::min<std::uint64_t>(kBufferSize, finalSize_ - at));
        windowSize_ = 0;
        // A file that cannot be read as far as it claims counts as different.
        const std::string before = error_;
        if (!readFinal(at, window_.get(), want)) {
            error_ = before;
            return nullptr;
        }
        windowFrom_ = at;
        windowSize_ = want;
    }
    available = std::size_t(windowFrom_ + windowSize_ - at);
    return window_.get() + (at - windowFrom_);
}

std::size_t OutputFile::matchFinal(const std::uint8_t* bytes, std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
        std::size_t available = 0;
        const std::uint8_t* theirs = finalAt(size_, available);
        if (!theirs) break;
        const std::size_t take = std::min(n - done, available);
        std::size_t same = take;
        if (std::memcmp(theirs, bytes + done, take) != 0) {
            same = 0;
            while (theirs[same] == bytes[done + same]) ++same;
        }
        finalHash_->update(theirs, same);
        size_ += same;
        done += same;
        if (same < take) break;
    }
    return done;
}

bool OutputFile::sameAsFinal() const {
    if (!matching_ || size_ != finalSize_) return false;
    for (const Reserved& r : reserved_)
        if (r.ours != r.theirs) return false;
    return true;
}

std::optional<Digest> OutputFile::digestIfSame() {
    if (!good() || !matching_) return std::nullopt;
    for (const Reserved& r : reserved_)
        if (r.ours != r.theirs) return std::nullopt;
    return finalHash_->digest();
}

// True when the final path still names the file compared with, unchanged
// since it was opened.
bool OutputFile::finalUnchanged() const {
    system::FileStamp now;
    return finalFile_.stamp(now) && now == finalStamp_ && pathNames(final_, now);
}

// The first difference: the equal start is copied from the final file,
// checked against the hash taken as it was compared, and our reserved
// bytes are put over it.
bool OutputFile::diverge() {
    matching_ = false;
    DigestHasher copied;
    for (std::uint64_t at = 0; at < size_;) {
        const auto n = std::size_t(std::min<std::uint64_t>(kBufferSize, size_ - at));
        buffer_.resize(n);
        if (!readFinal(at, buffer_.data(), n)) return false;
        copied.update(buffer_.data(), n);
        if (!flush()) return false;
        at += n;
    }
    const bool same = copied.digest() == finalHash_->digest();
    closeFinal();
    window_.reset();
    finalHash_.reset();
    if (!same) {
        if (error_.empty()) error_ = final_ + " changed while the archive was compared with it";
        return false;
    }
    std::vector<Reserved> reserved = std::move(reserved_);
    reserved_.clear();
    for (const Reserved& r : reserved)
        if (!transferAt(r.offset, const_cast<std::uint8_t*>(r.ours.data()), r.ours.size(), true))
            return false;
    return true;
}

// Positioned writes (`writing`) or reads of bytes already written, retried
// until all `n` have moved; the file's own position stays at its end.
bool OutputFile::transferAt(std::uint64_t offset, void* data, std::size_t n, bool writing) {
    if (!flush()) return false;
    auto* p = static_cast<std::uint8_t*>(data);
    const bool moved = writing ? file_.writeAt(offset, p, n) : file_.readAt(offset, p, n);
    if (!moved) return fail(writing ? "write" : "read back");
    return true;
}

std::string OutputFile::commit() {
    if (!good()) return error_;
    if (matching_) {
        // An archive packed again from an unchanged tree: the file stays as
        // it is, and neither the sync nor the rename is needed.
        if (sameAsFinal() && finalUnchanged()) {
            discard();
            leftAlone_ = true;
            return {};
        }
        if (!diverge()) return error_;
    }
    if (!flush()) return error_;
    if (!file_.setModeLike(modeLike_.empty() ? final_ : modeLike_))
        return failed("set the permissions of");
    if (!file_.sync()) return failed("sync");
    system::FileStamp ours;
    if (!file_.stamp(ours)) return failed("inspect");
    file_.close();
    if (!system::replace(temporary_, final_))
        return error_ = "cannot replace " + final_ + ": " + system::lastError();
    committed_ = true;
    // The rename is durable once the folder is synced.
    if (std::string bad = syncFolderOf(final_); !bad.empty()) return error_ = bad;
    const bool same = pathNames(final_, ours);
    discard();
    if (!same)
        return error_ = final_ + " was replaced by another program as it was written; " +
                        "what stands there is not this archive";
    return {};
}

}  // namespace zem::writer
