// The streaming build (stream_build.h).  The calling thread reads input
// into tasks (a block, or a whole wave file) and pushes them, numbered in
// archive order, into the coding pipeline; whenever the input held would
// pass the window it writes the coded tasks at the front, in order, through
// the archive builder.  Copied blocks and deleted-file markers need no
// coding and pass through the pipeline in order with the others.
#include "writer/stream_build.h"

#include <stdexcept>

#include "codec/format.h"
#include "writer/entry_coding.h"

namespace zem::writer {
namespace {

// Tasks of tiny files cost more in bookkeeping than in bytes: their number
// is bounded too.
constexpr std::size_t kMaxTasks = 4096;
// Copied blocks are written soon after they are read: a small window keeps
// their memory few pages, still in the cache.
constexpr std::size_t kCopyWindow = std::size_t(1) << 20;

}  // namespace

StreamBuild::StreamBuild(ArchiveBuilder& builder, std::span<const StreamEntry> entries,
                         EntryInput& input, const Options& options, const StreamHooks& hooks,
                         std::vector<EntryReport>& reports)
    : builder_(builder),
      entries_(entries),
      input_(input),
      options_(options),
      hooks_(hooks),
      reports_(reports),
      pipeline_(options) {}

std::string StreamBuild::run() {
    for (std::size_t i = 0; i < entries_.size(); ++i)
        if (std::string bad = queueEntry(i); !bad.empty()) return bad;
    while (!pipeline_.empty()) writeFront();
    return {};
}

// ----------------------------------------------------------- reading --

std::string StreamBuild::queueEntry(std::size_t i) {
    const StreamEntry& entry = entries_[i];
    if (entry.size > std::uint64_t(INT32_MAX))
        return "entry \"" + entry.name + "\" is larger than 2,147,483,647 bytes";
    if (entry.deleted) {
        if (entry.size != 0) return "deleted-file marker \"" + entry.name + "\" is not empty";
        queueDeleted(i);
        return {};
    }
    ReusedEntry reused;
    if (input_.reuse(i, reused)) return queueReused(i, reused);
    return queueRead(i);
}

// A deleted-file marker: its one payload needs no coding.
void StreamBuild::queueDeleted(std::size_t i) {
    Task task;
    task.entry = i;
    task.coded.payloads.push_back({kPayloadDeleted});
    admit(1);
    pipeline_.pushDone(std::move(task), 0);
}

// Copied blocks, one task each; the first carries the entry's report and
// content digest.
std::string StreamBuild::queueReused(std::size_t i, const ReusedEntry& reused) {
    const StreamEntry& entry = entries_[i];
    if (reused.blocks != blocksFor(std::size_t(entry.size)))
        return "entry \"" + entry.name + "\": the block count to copy does not match its size";
    for (std::size_t k = 0; k < reused.blocks; ++k) {
        while (!pipeline_.empty() && pipeline_.inFlight() + kMaxStoredPayload > kCopyWindow)
            writeFront();
        admit(kMaxStoredPayload);
        Task task;
        task.entry = i;
        task.block = k;
        task.reused = true;
        task.coded.payloads.emplace_back();
        if (!input_.reusedBlock(i, k, task.coded.payloads[0], error_)) return error_;
        if (k == 0) {
            task.coded.report = reused.report;
            task.coded.report.blocks = std::uint32_t(reused.blocks);
            task.content = reused.content;
        }
        const std::size_t from = k * kBlockSize;
        pipeline_.pushDone(std::move(task),
                           std::min<std::size_t>(kBlockSize, std::size_t(entry.size) - from));
    }
    return {};
}

// A file read block by block, one task each, unless its first bytes show a
// wave file the audio coder may take: then it is one task, read whole.
std::string StreamBuild::queueRead(std::size_t i) {
    if (!input_.open(i, error_)) return error_;
    const std::size_t size = std::size_t(entries_[i].size);
    const std::size_t blocks = blocksFor(size);
    for (std::size_t k = 0, done = 0; k < blocks; ++k) {
        Task task;
        task.entry = i;
        task.block = k;
        const std::size_t n = std::min<std::size_t>(kBlockSize, size - done);
        admit(n);
        task.input.resize(n);
        if (!input_.read(task.input.data(), n, error_)) return error_;
        if (k == 0 && isWaveCandidate(task.input.data(), n, size)) {
            if (std::string bad = readRest(task, size); !bad.empty()) return bad;
            pipeline_.push(std::move(task));
            break;
        }
        done += n;
        pipeline_.push(std::move(task));
    }
    if (!input_.finish(error_)) return error_;
    return {};
}

// Reads the rest of a wave file into its first task, which becomes a
// whole-file task.
std::string StreamBuild::readRest(Task& task, std::size_t size) {
    const std::size_t have = task.input.size();
    admit(size);
    task.wholeFile = true;
    task.input.resize(size);
    if (!input_.read(task.input.data() + have, size - have, error_)) return error_;
    return {};
}

// Writes coded tasks until `bytes` more fit in the window.
void StreamBuild::admit(std::size_t bytes) {
    while (!pipeline_.empty() &&
           (pipeline_.inFlight() + bytes > kStreamWindow || pipeline_.size() >= kMaxTasks))
        writeFront();
}

// ----------------------------------------------------------- writing --

// Writes the front task once coded; false when it waited in vain.
bool StreamBuild::writeFront() {
    std::optional<Task> task = pipeline_.takeFront(std::chrono::milliseconds(100));
    reportProgress();
    if (!task) return false;
    if (task->entry != writing_) startEntry(*task);
    writeTask(*task);
    return true;
}

// An entry's first task: its report and its header.  A whole-file task
// brings its report, size and content digest, a copied entry's first block
// its report and digest; the blocks of other entries are counted and
// hashed as they are written.
void StreamBuild::startEntry(const Task& task) {
    writing_ = task.entry;
    const StreamEntry& entry = entries_[writing_];
    EntryHead head{.index = writing_,
                   .name = entry.name,
                   .size = entry.size,
                   .blocks = blocksFor(std::size_t(entry.size)),
                   .fileTime = entry.fileTime};
    EntryReport report;
    if (task.wholeFile || task.reused) {
        report = task.coded.report;
        if (task.reused) {
            head.blocks = report.blocks;
            report.enciphered = options_.encipher;
        } else {
            head.size = report.size;
            head.blocks = task.coded.payloads.size();
        }
    } else {
        report.size = std::uint32_t(entry.size);
        report.blocks = std::uint32_t(head.blocks);
        report.enciphered = options_.encipher;
    }
    report.name = entry.name;
    reports_.push_back(std::move(report));
    const bool known = task.wholeFile || task.reused;
    builder_.beginEntry(head, known ? &task.content : nullptr);
}

void StreamBuild::writeTask(Task& task) {
    EntryReport& report = reports_.back();
    const bool counted = !task.wholeFile && !task.reused;
    std::span<const std::uint8_t> input = task.input;  // hashed once, with the first payload
    for (auto& payload : task.coded.payloads) {
        if (!payloadSizeValid(payload))
            throw std::runtime_error("entry \"" + entries_[task.entry].name +
                                     "\" has a block payload of invalid size");
        if (counted) countBlock(report, payload);
        builder_.addBlock(payload, input);
        input = {};
    }
}

void StreamBuild::reportProgress() {
    if (hooks_.coded) hooks_.coded(pipeline_.takeCoded());
    if (hooks_.poll) hooks_.poll();
}

}  // namespace zem::writer
