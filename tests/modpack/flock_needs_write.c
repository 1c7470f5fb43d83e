/* Loaded with LD_PRELOAD: flock as a file system that emulates it with byte-range locks (NFS)
 * has it, where an exclusive lock needs a file open for writing and a shared one a file open for
 * reading; otherwise EBADF. The repair test of such a lock runs its driver with it. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>

int flock(int fd, int operation) {
    static int (*real)(int, int);
    if (!real)
        real = (int (*)(int, int))dlsym(RTLD_NEXT, "flock");
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0)
        return -1;
    const int access = flags & O_ACCMODE;
    if (((operation & LOCK_EX) && access == O_RDONLY) ||
        ((operation & LOCK_SH) && access == O_WRONLY)) {
        errno = EBADF;
        return -1;
    }
    return real(fd, operation);
}
