// The baseline of bench_update.sh: reads every regular file under a folder
// once and hashes it with XXH3-128, as `zem pack --update` must at the
// least to tell which files changed.  Prints the number of files, of bytes
// and a digest of all the digests, so that the work cannot be skipped.
//
//   read_and_hash FOLDER
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <vector>

#define XXH_INLINE_ALL
#include <xxhash.h>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: read_and_hash FOLDER\n");
        return 2;
    }
    std::vector<unsigned char> buffer(std::size_t(1) << 20);
    XXH3_state_t file, all;
    XXH3_128bits_reset(&all);
    unsigned long long files = 0, bytes = 0;
    for (const auto& item : std::filesystem::recursive_directory_iterator(argv[1])) {
        if (!item.is_regular_file()) continue;
        const int fd = ::open(item.path().c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            std::perror(item.path().c_str());
            return 1;
        }
        XXH3_128bits_reset(&file);
        ssize_t n;
        while ((n = ::read(fd, buffer.data(), buffer.size())) > 0) {
            XXH3_128bits_update(&file, buffer.data(), std::size_t(n));
            bytes += std::size_t(n);
        }
        ::close(fd);
        if (n < 0) {
            std::perror(item.path().c_str());
            return 1;
        }
        const XXH128_hash_t digest = XXH3_128bits_digest(&file);
        XXH3_128bits_update(&all, &digest, sizeof digest);
        ++files;
    }
    const XXH128_hash_t digest = XXH3_128bits_digest(&all);
    std::printf("%llu files, %llu bytes, %016llx%016llx\n", files, bytes,
                static_cast<unsigned long long>(digest.high64),
                static_cast<unsigned long long>(digest.low64));
    return 0;
}
