// The streaming build: reads the entries' files in order into tasks, has
// the coding pipeline code them, and hands the coded tasks in archive order
// to the archive builder, the one writer path.  Input held between reading
// and writing stays under kStreamWindow (archive_writer.h).
#pragma once

#include <span>
#include <string>
#include <vector>

#include "writer/archive_builder.h"
#include "writer/coding_pipeline.h"

namespace zem::writer {

class StreamBuild {
public:
    // The entries' reports land in `reports`, in entry order.
    StreamBuild(ArchiveBuilder& builder, std::span<const StreamEntry> entries, EntryInput& input,
                const Options& options, const StreamHooks& hooks,
                std::vector<EntryReport>& reports);

    // Reads, codes and writes every entry; returns the error, or empty.
    // Throws what a coder, the builder or a hook throws.
    std::string run();

private:
    std::string queueEntry(std::size_t i);
    void queueDeleted(std::size_t i);
    std::string queueReused(std::size_t i, const ReusedEntry& reused);
    std::string queueRead(std::size_t i);
    std::string readRest(Task& task, std::size_t size);
    void admit(std::size_t bytes);
    bool writeFront();
    void startEntry(const Task& task);
    void writeTask(Task& task);
    void reportProgress();

    ArchiveBuilder& builder_;
    std::span<const StreamEntry> entries_;
    EntryInput& input_;
    const Options& options_;
    const StreamHooks& hooks_;
    std::vector<EntryReport>& reports_;
    std::string error_;               // of the input
    std::size_t writing_ = SIZE_MAX;  // the entry being written
    Pipeline pipeline_;               // last: its threads end first
};

}  // namespace zem::writer
