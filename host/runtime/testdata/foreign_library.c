/* A library of another user's: loading it is the fault, so it leaves a mark as it loads. */
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

__attribute__((constructor)) static void mark(void) {
  const char* path = getenv("KHV_FOREIGN_MARK");
  if (!path) return;
  int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd >= 0) {
    /* The file existing is the mark; the byte only helps count loads. */
    if (write(fd, "x", 1) != 1) {
    }
    close(fd);
  }
}
