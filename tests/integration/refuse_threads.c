/* Preloaded into the program by the scale cases: every thread start from the Nth on, N being
 * REFUSE_THREADS_FROM, fails as it does when a limit on processes or on address space is
 * reached (EAGAIN). Built by the cases themselves, with the C compiler that built the program. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdlib.h>

int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *),
                   void *arg) {
  static int (*real)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
  static int calls;
  const char *from = getenv("REFUSE_THREADS_FROM");
  if (from != NULL && __atomic_add_fetch(&calls, 1, __ATOMIC_SEQ_CST) >= atoi(from)) {
    return EAGAIN;
  }
  if (real == NULL) real = dlsym(RTLD_NEXT, "pthread_create");
  return real(thread, attr, start, arg);
}
