/* floor.c - the physical floor of one host-monitoring collection cycle.
 *
 * Does the reads a monitoring agent needs, with the cheapest possible parse
 * (sum every unsigned integer in the text, so nothing is optimised away):
 *   fast  (every 1 s):  /proc/stat, /proc/diskstats
 *   slow  (every 60 s): /proc/meminfo, /proc/loadavg, /proc/net/dev,
 *                       /sys/class/net/<if>/speed, /proc/mounts + statfs(each),
 *                       /proc/sys/fs/file-nr
 *   pids  (every 60 s): readdir(/proc) + read /proc/<pid>/stat for every pid
 *   all = fast + slow + pids
 *
 * usage: floor [all|fast|slow|pids] [cycles]   (default: all 1000)
 * Prints per-cycle wall and CPU (user/sys from getrusage) in microseconds.
 *
 * usage: floor daemon [slow_interval_s=60] [max_s=3600]
 * The agent's schedule with nothing else: fast every 1 s; every slow_interval s: slow, pids, and
 * the three pipelines the agent runs (sh -c, fork+exec, output read and dropped). Exits after max_s.
 * Measure it like any daemon: agent_cost.sh -i 60 -- floor daemon
 *
 * usage: floor session HOST:PORT [max_s=3600]
 * Holds one ZooKeeper session with a 3 s time-out through the C client (libzookeeper-mt), as a
 * daemon that finds its services through ZooKeeper must, and does nothing else: the cost of
 * the session's pings and client threads, measured apart from the reads.
 * For callgrind: valgrind --tool=callgrind --toggle-collect=cycle ./floor all 10
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <zookeeper/zookeeper.h>

static char buf[1 << 16];
static unsigned long long sink; /* checksum, printed so work is not elided */
static long nfiles, nbytes, npids, nmounts;

static unsigned long long sum_numbers(const char *p, long n) {
  unsigned long long s = 0, v = 0;
  int in = 0;
  for (long i = 0; i < n; i++) {
    unsigned d = (unsigned char)p[i] - '0';
    if (d < 10) { v = v * 10 + d; in = 1; }
    else if (in) { s += v; v = 0; in = 0; }
  }
  return s + v;
}

static long slurp(const char *path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  long n = 0, r;
  while (n < (long)sizeof buf - 1 && (r = read(fd, buf + n, sizeof buf - 1 - n)) > 0) n += r;
  close(fd);
  buf[n] = 0;
  nfiles++; nbytes += n;
  return n;
}

static void read_sum(const char *path) {
  long n = slurp(path);
  if (n > 0) sink += sum_numbers(buf, n);
}

static void fast(void) {
  read_sum("/proc/stat");
  read_sum("/proc/diskstats");
}

static void slow(void) {
  char path[512], mnts[1 << 14];
  read_sum("/proc/meminfo");
  read_sum("/proc/loadavg");
  read_sum("/proc/net/dev");
  read_sum("/proc/sys/fs/file-nr");
  DIR *d = opendir("/sys/class/net");
  struct dirent *e;
  while (d && (e = readdir(d))) {
    if (e->d_name[0] == '.') continue;
    snprintf(path, sizeof path, "/sys/class/net/%s/speed", e->d_name);
    read_sum(path); /* EINVAL for virtual ifs: still one open+read */
  }
  if (d) closedir(d);
  long n = slurp("/proc/mounts");
  if (n <= 0) return;
  memcpy(mnts, buf, (size_t)n < sizeof mnts ? (size_t)n + 1 : sizeof mnts);
  mnts[sizeof mnts - 1] = 0;
  for (char *line = mnts, *nl; line && *line; line = nl) { /* field 2 = mountpoint */
    nl = strchr(line, '\n');
    if (nl) *nl++ = 0;
    char *sp = strchr(line, ' ');
    if (!sp) continue;
    char *mp = sp + 1, *end = strchr(mp, ' ');
    if (end) *end = 0;
    struct statfs sf;
    if (statfs(mp, &sf) == 0) { sink += sf.f_bfree + sf.f_files; nmounts++; }
  }
}

static void pids(void) {
  char path[300];
  DIR *d = opendir("/proc");
  struct dirent *e;
  while (d && (e = readdir(d))) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    snprintf(path, sizeof path, "/proc/%s/stat", e->d_name);
    read_sum(path);
    npids++;
  }
  if (d) closedir(d);
}

static int mode_fast, mode_slow, mode_pids;
__attribute__((noinline)) void cycle(void) {
  if (mode_fast) fast();
  if (mode_slow) slow();
  if (mode_pids) pids();
}

static const char *pipelines[] = {
    "ss -tan|awk 'NR>1{++S[$1]}END{for (a in S) print a,S[a]}'", "top -bn1|head -20", "ps aux"};

static void run_pipeline(const char *cmd) { /* read the output like an agent would, then drop it */
  int fd[2];
  if (pipe(fd)) return;
  pid_t p = fork();
  if (p == 0) {
    dup2(fd[1], 1); close(fd[0]); close(fd[1]);
    execl("/bin/sh", "sh", "-c", cmd, (char *)0);
    _exit(127);
  }
  close(fd[1]);
  while (read(fd[0], buf, sizeof buf) > 0) {}
  close(fd[0]);
  waitpid(p, 0, 0);
}

static int daemon_loop(long slow_s, long max_s) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  for (long i = 0; i < max_s; i++) {
    fast();
    if (i % slow_s == 0) {
      slow(); pids();
      for (unsigned k = 0; k < sizeof pipelines / sizeof *pipelines; k++) run_pipeline(pipelines[k]);
    }
    t.tv_sec += 1;
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, 0);
  }
  return (int)(sink & 1);
}

static void session_watcher(zhandle_t *zh, int type, int state, const char *path, void *ctx) {
  (void)zh; (void)type; (void)path; (void)ctx;
  if (state == ZOO_EXPIRED_SESSION_STATE) fprintf(stderr, "floor: ZooKeeper session expired\n");
}

static int session_loop(const char *hosts, long max_s) {
  zoo_set_debug_level(ZOO_LOG_LEVEL_ERROR);
  zhandle_t *zh = zookeeper_init(hosts, session_watcher, 3000, 0, 0, 0);
  if (!zh) { perror("floor: zookeeper_init"); return 1; }
  struct timespec t = {.tv_sec = max_s, .tv_nsec = 0};
  while (clock_nanosleep(CLOCK_MONOTONIC, 0, &t, &t) != 0) {}
  int connected = zoo_state(zh) == ZOO_CONNECTED_STATE;
  zookeeper_close(zh);
  if (!connected) fprintf(stderr, "floor: no ZooKeeper session at the end\n");
  return !connected;
}

static double tv_us(struct timeval t) { return t.tv_sec * 1e6 + t.tv_usec; }

int main(int argc, char **argv) {
  const char *mode = argc > 1 ? argv[1] : "all";
  long cycles = argc > 2 ? atol(argv[2]) : 1000;
  if (!strcmp(mode, "session") && argc > 2) return session_loop(argv[2], argc > 3 ? atol(argv[3]) : 3600);
  if (!strcmp(mode, "daemon")) return daemon_loop(argc > 2 ? atol(argv[2]) : 60, argc > 3 ? atol(argv[3]) : 3600);
  int all = !strcmp(mode, "all");
  mode_fast = all || !strcmp(mode, "fast");
  mode_slow = all || !strcmp(mode, "slow");
  mode_pids = all || !strcmp(mode, "pids");
  if (!mode_fast && !mode_slow && !mode_pids) { fprintf(stderr, "usage: floor [all|fast|slow|pids] [cycles] | daemon [slow_s] [max_s] | session HOST:PORT [max_s]\n"); return 2; }

  struct rusage r0, r1;
  struct timespec w0, w1;
  cycle(); /* warm-up: page in libc paths, dentries */
  nfiles = nbytes = npids = nmounts = 0;
  getrusage(RUSAGE_SELF, &r0);
  clock_gettime(CLOCK_MONOTONIC, &w0);
  for (long i = 0; i < cycles; i++) cycle();
  clock_gettime(CLOCK_MONOTONIC, &w1);
  getrusage(RUSAGE_SELF, &r1);

  double wall = (w1.tv_sec - w0.tv_sec) * 1e6 + (w1.tv_nsec - w0.tv_nsec) / 1e3;
  double usr = tv_us(r1.ru_utime) - tv_us(r0.ru_utime);
  double sys = tv_us(r1.ru_stime) - tv_us(r0.ru_stime);
  long c = cycles ? cycles : 1;
  printf("mode=%s cycles=%ld files/cycle=%ld bytes/cycle=%ld pids/cycle=%ld mounts/cycle=%ld "
         "wall_us/cycle=%.1f user_us/cycle=%.1f sys_us/cycle=%.1f cpu_us/cycle=%.1f maxrss_kib=%ld sink=%llu\n",
         mode, cycles, nfiles / c, nbytes / c, npids / c, nmounts / c, wall / c, usr / c, sys / c,
         (usr + sys) / c, r1.ru_maxrss, sink % 1000);
  return 0;
}
