// The coding pipeline's work (coding_pipeline.h): what a worker does with
// one task, through the same entry coding as the whole-archive build.
#include "writer/coding_pipeline.h"

#include "writer/entry_coding.h"

namespace zem::writer {

void codeTask(Task& task, const Options& options) {
    std::span<const std::uint8_t> bytes = task.input;
    if (!task.wholeFile) {
        task.coded.payloads.push_back(codeBlock(bytes, options.compression));
        return;
    }
    // A worker codes a whole file alone: the pool already spreads the tasks.
    Options oneJob = options;
    oneJob.jobs = 1;
    task.coded = codeEntry(bytes, oneJob);
    if (options.digests)
        task.content = contentDigest(bytes, task.coded.payloads, false, contentSeedOf(options));
}

}  // namespace zem::writer
