/* A FUSE file system of one file, "disk", whose bytes are those of a
 * backing file and whose every write and flush to it first waits as many
 * milliseconds as the file DELAY says at that moment: a disk that is slow
 * to take data, for a loop device to stand on.
 *
 *   slow_file BACKING DELAY MOUNTPOINT [FUSE OPTIONS]
 */
#define FUSE_USE_VERSION 31
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static int backing = -1;
static const char *delay_file = NULL;

static void wait_a_while(void) {
  char text[32] = "";
  int fd = open(delay_file, O_RDONLY);
  if (fd >= 0) {
    ssize_t n = read(fd, text, sizeof text - 1);
    text[n > 0 ? n : 0] = '\0';
    close(fd);
  }
  long delay_ms = atol(text);
  struct timespec t = {delay_ms / 1000, (delay_ms % 1000) * 1000000L};
  nanosleep(&t, NULL);
}

static int is_disk(const char *path) { return strcmp(path, "/disk") == 0; }

static int on_getattr(const char *path, struct stat *st, struct fuse_file_info *fi) {
  (void)fi;
  memset(st, 0, sizeof *st);
  if (strcmp(path, "/") == 0) {
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
    return 0;
  }
  if (!is_disk(path)) return -ENOENT;
  struct stat real;
  if (fstat(backing, &real) != 0) return -errno;
  st->st_mode = S_IFREG | 0600;
  st->st_nlink = 1;
  st->st_size = real.st_size;
  return 0;
}

static int on_readdir(const char *path, void *buf, fuse_fill_dir_t fill, off_t offset,
                      struct fuse_file_info *fi, enum fuse_readdir_flags flags) {
  (void)offset, (void)fi, (void)flags;
  if (strcmp(path, "/") != 0) return -ENOENT;
  fill(buf, ".", NULL, 0, 0);
  fill(buf, "..", NULL, 0, 0);
  fill(buf, "disk", NULL, 0, 0);
  return 0;
}

static int on_open(const char *path, struct fuse_file_info *fi) {
  (void)fi;
  return is_disk(path) ? 0 : -ENOENT;
}

static int on_read(const char *path, char *buf, size_t size, off_t offset,
                   struct fuse_file_info *fi) {
  (void)path, (void)fi;
  ssize_t n = pread(backing, buf, size, offset);
  return n < 0 ? -errno : (int)n;
}

static int on_write(const char *path, const char *buf, size_t size, off_t offset,
                    struct fuse_file_info *fi) {
  (void)path, (void)fi;
  wait_a_while();
  ssize_t n = pwrite(backing, buf, size, offset);
  return n < 0 ? -errno : (int)n;
}

static int on_fsync(const char *path, int datasync, struct fuse_file_info *fi) {
  (void)path, (void)datasync, (void)fi;
  wait_a_while();
  return fdatasync(backing) != 0 ? -errno : 0;
}

static const struct fuse_operations operations = {
    .getattr = on_getattr,
    .readdir = on_readdir,
    .open = on_open,
    .read = on_read,
    .write = on_write,
    .fsync = on_fsync,
};

int main(int argc, char *argv[]) {
  if (argc < 4) return 2;
  backing = open(argv[1], O_RDWR);
  if (backing < 0) return 1;
  delay_file = argv[2];
  argv[2] = argv[0];
  return fuse_main(argc - 2, argv + 2, &operations, NULL);
}
