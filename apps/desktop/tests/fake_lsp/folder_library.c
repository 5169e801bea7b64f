// A library as an opened folder might ship one. A program that loads it appends its own path to
// the file named by MIVO_FOLDER_CODE_MARKER, so a test can tell whether, and into what, the
// folder's library was loaded.

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

__attribute__((constructor)) static void note_the_loading_program(void) {
  const char* marker = getenv("MIVO_FOLDER_CODE_MARKER");
  if (marker == NULL) return;
  char line[PATH_MAX + 1];
  ssize_t n = readlink("/proc/self/exe", line, PATH_MAX);
  if (n < 0) n = 0;
  line[n++] = '\n';
  const int fd = open(marker, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)!write(fd, line, (size_t)n);
  close(fd);
}
