#include "atomic_write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

namespace corvin::calibration_store::detail {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(int error) {
    throw std::system_error(error, std::generic_category());
}

[[noreturn]] void failWithErrno() {
    fail(errno);
}

// The file a write through `path` lands in: the end of its chain of symbolic
// links (which need not exist yet).
fs::path finalTarget(const fs::path& path) {
    constexpr int kMaxLinks = 40;  // the kernel's own limit before ELOOP
    fs::path current = path;
    for (int hops = 0; hops <= kMaxLinks; ++hops) {
        struct stat status {};
        if (::lstat(current.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) {
            return current;  // absent or not a link: the write creates or replaces it
        }
        std::error_code error;
        const fs::path target = fs::read_symlink(current, error);
        if (error) {
            fail(error.value());
        }
        current = target.is_absolute() ? target : current.parent_path() / target;
    }
    fail(ELOOP);
}

std::string temporaryName(const fs::path& target) {
    static std::atomic<unsigned> counter{0};
    return "." + target.filename().string() + "." + std::to_string(::getpid()) + "." +
           std::to_string(counter.fetch_add(1, std::memory_order_relaxed)) + ".tmp";
}

// Owns the temporary file until it has replaced the target.
class TemporaryFile {
public:
    explicit TemporaryFile(const fs::path& target) : target_(target) {
        directory_ = target.parent_path().empty() ? fs::path(".") : target.parent_path();
        // Unnamed until linked: a process that dies while writing leaves nothing.
        fd_ = ::open(directory_.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
        if (fd_ >= 0) {
            return;
        }
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
            failWithErrno();
        }
        // This file system has no unnamed files: create a named one exclusively.
        while (fd_ < 0) {
            const fs::path candidate = directory_ / temporaryName(target_);
            fd_ = ::open(candidate.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
            if (fd_ >= 0) {
                name_ = candidate;
            } else if (errno != EEXIST) {
                failWithErrno();
            }
        }
    }

    ~TemporaryFile() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        if (!name_.empty()) {
            ::unlink(name_.c_str());
        }
    }

    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    void keepModeOf(mode_t mode) {
        if (::fchmod(fd_, mode) != 0) {
            failWithErrno();
        }
    }

    void write(std::string_view content) {
        while (!content.empty()) {
            const ssize_t written = ::write(fd_, content.data(), content.size());
            if (written < 0) {
                if (errno == EINTR) {
                    continue;
                }
                failWithErrno();
            }
            content.remove_prefix(static_cast<std::size_t>(written));
        }
        if (::fsync(fd_) != 0) {
            failWithErrno();
        }
    }

    void replaceTarget() {
        if (name_.empty()) {
            giveName();
        }
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0) {
            failWithErrno();
        }
        if (::rename(name_.c_str(), target_.c_str()) != 0) {
            failWithErrno();
        }
        name_.clear();  // it is the target now
        syncDirectory();
    }

private:
    void giveName() {
        const std::string self = "/proc/self/fd/" + std::to_string(fd_);
        for (;;) {
            const fs::path candidate = directory_ / temporaryName(target_);
            if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, candidate.c_str(), AT_SYMLINK_FOLLOW) == 0) {
                name_ = candidate;
                return;
            }
            if (errno != EEXIST) {
                failWithErrno();
            }
        }
    }

    // Makes the rename itself durable. The new content is in place whatever this
    // answers, so a failure here is not a failure to write.
    void syncDirectory() const {
        const int fd = ::open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) {
            ::fsync(fd);
            ::close(fd);
        }
    }

    fs::path target_;
    fs::path directory_;
    fs::path name_;  // empty while the file has no name
    int fd_ = -1;
};

}  // namespace

void replaceFile(const std::string& path, std::string_view content) {
    const fs::path target = finalTarget(path);
    struct stat existing {};
    const bool exists = ::stat(target.c_str(), &existing) == 0;
    // The rename needs only the directory's permission; a file that its owner made
    // read-only must stay protected, as it would be from opening it for writing.
    if (exists && ::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) {
        failWithErrno();
    }
    TemporaryFile file(target);
    if (exists) {
        file.keepModeOf(existing.st_mode & 07777);
    }
    file.write(content);
    file.replaceTarget();
}

}  // namespace corvin::calibration_store::detail
