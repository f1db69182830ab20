#pragma once
// A /dev/shm of the test process's own, for tests of objects whose channel name is
// fixed (the camera sensor's "nimbat/cam/detections"): parallel tests, and other test
// runs on the machine, would otherwise share one ring file.
//
// The calling thread moves into a mount namespace of its own with an empty tmpfs on
// /dev/shm; threads and processes it starts afterwards see the same. Create it before
// starting any thread that touches /dev/shm. Where namespaces are refused (no
// CAP_SYS_ADMIN), it falls back to an exclusive lock on a file that every such test
// takes, held for the object's lifetime, and removes `channelFile` before and after.

#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <unistd.h>

#include <string>
#include <utility>

namespace corvin::testing {

class PrivateShm {
public:
    explicit PrivateShm(std::string channelFile) : channelFile_(std::move(channelFile)) {
        static bool entered = false;  // one namespace per process is enough; later users start clean
        if (!entered) {
            entered = unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                      mount("tmpfs", "/dev/shm", "tmpfs", 0, "size=64m,mode=1777") == 0;
        }
        isolated_ = entered;
        if (!isolated_) {
            lockFd_ = open("/tmp/corvin-test-fixed-channels.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
            if (lockFd_ >= 0) {
                flock(lockFd_, LOCK_EX);
            }
        }
        unlink(channelFile_.c_str());
    }
    ~PrivateShm() {
        unlink(channelFile_.c_str());
        if (lockFd_ >= 0) {
            close(lockFd_);
        }
    }
    PrivateShm(const PrivateShm&) = delete;
    PrivateShm& operator=(const PrivateShm&) = delete;

    // Whether /dev/shm is this process's own (else the lock serialises the tests).
    bool isolated() const { return isolated_; }

private:
    std::string channelFile_;
    bool isolated_ = false;
    int lockFd_ = -1;
};

}  // namespace corvin::testing
