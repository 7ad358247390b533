/* Preloaded into the daemon by the full-disk test: a write that fails for want of room
   reports EDQUOT, as on a home folder whose disk quota is used up, instead of ENOSPC. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <sys/types.h>
#include <unistd.h>

#define AS_QUOTA(ret, name, params, args)                        \
    ret name params {                                            \
        static ret(*real) params;                                \
        if (!real) real = (ret(*) params)dlsym(RTLD_NEXT, #name); \
        ret r = real args;                                       \
        if (r < 0 && errno == ENOSPC) errno = EDQUOT;            \
        return r;                                                \
    }

AS_QUOTA(ssize_t, write, (int fd, const void* b, size_t n), (fd, b, n))
AS_QUOTA(ssize_t, pwrite, (int fd, const void* b, size_t n, off_t o), (fd, b, n, o))
AS_QUOTA(ssize_t, pwrite64, (int fd, const void* b, size_t n, off_t o), (fd, b, n, o))
