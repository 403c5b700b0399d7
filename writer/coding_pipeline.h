// The coding pipeline of the streaming build: tasks (a block of an entry, a
// whole wave file, or a payload that needs no coding) numbered in archive
// order, coded by a work pool's threads and taken back in that order.  It
// counts the input bytes each task not yet taken holds, so that the reader
// can wait for the writer, and the bytes coded, for the progress hook.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "writer/archive_writer.h"
#include "writer/work_pool.h"

namespace zem::writer {

struct Task {
    std::size_t entry = 0;
    std::size_t block = 0;   // block index; for a whole-file task, 0
    bool wholeFile = false;  // a wave file for the audio coder
    bool reused = false;     // a block copied from an older archive, not coded
    std::vector<std::uint8_t> input;
    CodedEntry coded;  // payloads (one for a block task), report
    Digest content{};  // a whole-file or first copied task's content digest
};

// Codes one task on a worker thread: a block, or a whole wave file (which
// the audio coder takes, or else the block coder block by block).
void codeTask(Task& task, const Options& options);

class Pipeline {
public:
    explicit Pipeline(const Options& options)
        : pool_(std::max(1u, options.jobs), {}, [this, &options](Task& task) {
              codeTask(task, options);
              coded_ += task.input.size();
              return std::move(task);
          }) {}

    // Adds a task to be coded.
    void push(Task task) {
        const std::size_t held = task.input.size();
        admitted(held);
        pool_.push(number_++, std::move(task), held);
    }
    // Adds a task that needs no coding (a copied block, a deleted-file
    // marker); `decoded` is what it counts as coded.
    void pushDone(Task task, std::size_t decoded) {
        admitted(task.coded.payloads.empty() ? 0 : task.coded.payloads[0].size());
        coded_ += decoded;
        pool_.put(number_++, std::move(task));
    }
    bool empty() const { return held_.empty(); }
    std::size_t size() const { return held_.size(); }
    std::size_t inFlight() const { return inFlight_; }
    // Waits until the front task is coded (or `timeout` passes) and takes it
    // off; nullopt on timeout.  A coder's exception is rethrown here.
    std::optional<Task> takeFront(std::chrono::milliseconds timeout) {
        std::optional<Task> task = pool_.takeNext(timeout);
        if (task) {
            inFlight_ -= held_.front();
            held_.pop_front();
        }
        return task;
    }
    // Input bytes coded since the last call.
    std::uint64_t takeCoded() { return coded_.exchange(0); }

private:
    void admitted(std::size_t held) {
        held_.push_back(held);
        inFlight_ += held;
    }

    std::atomic<std::uint64_t> coded_{0};
    std::deque<std::size_t> held_;  // bytes each task not yet taken holds
    std::size_t inFlight_ = 0, number_ = 0;
    WorkPool<Task, Task> pool_;  // last: its threads end before the rest goes
};

}  // namespace zem::writer
