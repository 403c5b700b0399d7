// Names below a folder on POSIX: whether a relative name given for writing
// or deleting, resolved as the system resolves it, stays inside the write
// folder (Io::staysInside).
//
// The name is first found as openWrite finds it (the case folding
// included), then resolved below a descriptor of the folder: in one call
// where the kernel has openat2 with RESOLVE_BENEATH, which refuses any
// ".." or link that leads out; elsewhere by a walk that does the same
// component by component, opening each folder with O_NOFOLLOW and reading
// each link itself, so that no link is ever followed by the system.  Links
// that stay inside keep working.  A link at the last component must lead
// to something that exists: where a file would be created through a
// dangling link is refused rather than worked out.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/openat2.h>
#include <sys/syscall.h>
#endif

#include <atomic>
#include <cerrno>
#include <climits>
#include <string>
#include <vector>

#include "platform/case_fold.h"
#include "platform/os.h"
#include "platform/platform.h"

namespace zem::platform {
namespace {

std::atomic<bool> g_forceWalk{false};

#ifdef O_PATH
constexpr int kLookOnly = O_PATH;  // a folder the process may pass through but not list
#else
constexpr int kLookOnly = O_RDONLY;
#endif
// Links followed in one resolution before it is given up, as the kernel's
// own limit.
constexpr int kMaxLinks = 40;

enum class Below { Inside, Outside, Unknown };

// The descriptors of the folders a walk stands in, the first the root.
class FolderStack {
public:
    ~FolderStack() {
        for (int fd : fds_) ::close(fd);
    }
    bool push(int fd) {
        if (fd < 0) return false;
        fds_.push_back(fd);
        return true;
    }
    void pop() {
        ::close(fds_.back());
        fds_.pop_back();
    }
    int top() const { return fds_.back(); }
    std::size_t depth() const { return fds_.size(); }

private:
    std::vector<int> fds_;
};

// Pushes the components of `path` ('/' between them) so that the first is
// taken next.
void pushComponents(const std::string& path, std::vector<std::string>& pending) {
    std::size_t end = path.size();
    for (;;) {
        const std::size_t slash = end == 0 ? std::string::npos : path.rfind('/', end - 1);
        const std::size_t begin = slash == std::string::npos ? 0 : slash + 1;
        pending.push_back(path.substr(begin, end - begin));
        if (slash == std::string::npos) break;
        end = slash;
    }
}

// The walk: each component in the folder the ones before it reached; ".."
// goes back up and must not pass the root; a link is read and its target's
// components take its place (an absolute target leads out).
Below walkBelow(int root, const std::string& rel) {
    FolderStack folders;
    if (!folders.push(::fcntl(root, F_DUPFD_CLOEXEC, 0))) return Below::Unknown;
    std::vector<std::string> pending;
    pushComponents(rel, pending);
    int links = 0;
    bool lastFromLink = false;  // the last component came from a link's target
    while (!pending.empty()) {
        const std::string part = std::move(pending.back());
        pending.pop_back();
        const bool last = pending.empty();
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (folders.depth() == 1) return Below::Outside;
            folders.pop();
            continue;
        }
        struct stat st;
        if (::fstatat(folders.top(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT || !last) return Below::Unknown;
            return lastFromLink ? Below::Outside : Below::Inside;
        }
        if (S_ISLNK(st.st_mode)) {
            char target[PATH_MAX];
            const ssize_t n = ::readlinkat(folders.top(), part.c_str(), target, sizeof target);
            if (n <= 0 || std::size_t(n) >= sizeof target || ++links > kMaxLinks)
                return Below::Unknown;
            if (target[0] == '/') return Below::Outside;
            pushComponents(std::string(target, std::size_t(n)), pending);
            lastFromLink = lastFromLink || last;
            continue;
        }
        if (last) return Below::Inside;
        if (!S_ISDIR(st.st_mode)) return Below::Unknown;
        int fd;
        do
            fd = ::openat(folders.top(), part.c_str(),
                          kLookOnly | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        while (fd < 0 && errno == EINTR);
        if (!folders.push(fd)) return Below::Unknown;
    }
    return Below::Inside;  // ends in a folder inside ("", "." or ".." last)
}

#if defined(__linux__) && defined(SYS_openat2)
// openat2 below `root`; -1 with errno ENOSYS where the kernel lacks it.  A
// rename elsewhere during a resolution with ".." makes it fail with EAGAIN:
// it is tried again a few times.
int openBeneath(int root, const char* rel, int flags) {
    struct open_how how {};
    how.flags = std::uint64_t(flags | O_CLOEXEC);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    long fd = -1;
    for (int tries = 0; tries < 8; ++tries) {
        fd = ::syscall(SYS_openat2, root, *rel ? rel : ".", &how, sizeof how);
        if (fd >= 0 || (errno != EINTR && errno != EAGAIN)) break;
    }
    return int(fd);
}

// Whether errno after openat2 says that the call itself is not to be had
// (an old kernel, a filter that forbids it).
bool noOpenat2(int error) {
    return error == ENOSYS || error == EPERM || error == E2BIG || error == EINVAL;
}

// One resolution of the whole name (its last link followed); when something
// is missing, the folder of the last component alone, and that component
// must not be a link.  Falls back to the walk where openat2 is missing.
Below resolveBelow(int root, const std::string& rel) {
    if (g_forceWalk.load(std::memory_order_relaxed)) return walkBelow(root, rel);
    int fd = openBeneath(root, rel.c_str(), kLookOnly);
    if (fd >= 0) {
        ::close(fd);
        return Below::Inside;
    }
    if (noOpenat2(errno)) return walkBelow(root, rel);
    if (errno == EXDEV) return Below::Outside;
    if (errno != ENOENT) return Below::Unknown;
    const std::size_t slash = rel.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : rel.substr(0, slash);
    const std::string leaf = slash == std::string::npos ? rel : rel.substr(slash + 1);
    fd = openBeneath(root, folder.c_str(), kLookOnly | O_DIRECTORY);
    if (fd < 0) return errno == EXDEV ? Below::Outside : Below::Unknown;
    struct stat st;
    const bool standing = ::fstatat(fd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    const int error = errno;
    ::close(fd);
    if (standing) return Below::Outside;  // a link that leads nowhere
    return error == ENOENT ? Below::Inside : Below::Unknown;
}
#else
Below resolveBelow(int root, const std::string& rel) { return walkBelow(root, rel); }
#endif

// The components of `path` ('/' between them, a leading one ignored).
std::size_t componentCount(const std::string& path) {
    std::size_t count = 1;
    for (std::size_t i = path[0] == '/' ? 1 : 0; i < path.size(); ++i) count += path[i] == '/';
    return count;
}

// Where the part of `path` past its first `count` components begins.
std::size_t pastComponents(const std::string& path, std::size_t count) {
    std::size_t i = path[0] == '/' ? 1 : 0;
    for (; count > 0 && i < path.size(); ++i)
        if (path[i] == '/') --count;
    return count == 0 ? i : std::string::npos;
}

std::string withSlashes(const char* name) {
    std::string s = name;
    for (char& c : s)
        if (c == '\\') c = '/';
    return s;
}

}  // namespace

void setBeneathWalk(bool forced) { g_forceWalk.store(forced); }

namespace os {

// The folder and the name are joined and found as openWrite finds them; the
// case folding keeps the number of components, so the folder is the first
// components of the result and the name the rest.
bool staysInside(const char* folder, const char* name) noexcept {
    try {
        std::string base = withSlashes(*folder ? folder : ".");
        while (base.size() > 1 && base.back() == '/') base.pop_back();
        if (base == "/") return true;  // nothing lies outside the root
        const std::string joined = base + "/" + withSlashes(name);
        std::string path = joined;
        struct stat st;
        if (::lstat(joined.c_str(), &st) != 0) {
            std::string folded;
            if (foldPath(joined.c_str(), folded, true))
                path = std::move(folded);
            else if (foldUnknown(errno))
                return false;
        }
        const std::size_t below = pastComponents(path, componentCount(base));
        if (below == std::string::npos) return false;
        const std::string root = path.substr(0, below - 1);
        int fd;
        do fd = ::open(root.empty() ? "/" : root.c_str(), kLookOnly | O_DIRECTORY | O_CLOEXEC);
        while (fd < 0 && errno == EINTR);
        if (fd < 0) return false;
        const Below result = resolveBelow(fd, path.substr(below));
        ::close(fd);
        return result == Below::Inside;
    } catch (...) {
        return false;  // memory ran out: nothing is known
    }
}

}  // namespace os
}  // namespace zem::platform
