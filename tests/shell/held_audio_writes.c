// Preloaded into the application by binary tests: the creation of an audio
// file (a path holding ".m4a.tmp-") waits while the file named by
// MIREL_HOLD_AUDIO_WRITES exists, as a slow disk would hold the writer.
#undef _FORTIFY_SOURCE
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static void holdWhileAsked(const char* path, int flags) {
  const char* hold = getenv("MIREL_HOLD_AUDIO_WRITES");
  if (!hold || !(flags & O_CREAT) || !strstr(path, ".m4a.tmp-")) return;
  const struct timespec pause = {0, 20 * 1000 * 1000};
  struct stat info;
  while (stat(hold, &info) == 0) nanosleep(&pause, NULL);
}

#define FORWARD(name)                                                        \
  int name(const char* path, int flags, ...) {                              \
    static int (*next)(const char*, int, ...);                              \
    if (!next) next = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, #name); \
    mode_t mode = 0;                                                         \
    if (flags & (O_CREAT | O_TMPFILE)) {                                     \
      va_list args;                                                          \
      va_start(args, flags);                                                 \
      mode = va_arg(args, mode_t);                                           \
      va_end(args);                                                          \
    }                                                                        \
    holdWhileAsked(path, flags);                                             \
    return next(path, flags, mode);                                          \
  }

FORWARD(open)
FORWARD(open64)
