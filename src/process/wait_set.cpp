// SPDX-License-Identifier: GPL-2.0-or-later
// --wait: every process signalled in a run is held through a process
// descriptor, and the --timeout steps run for all of them together: one clock
// per step, the step's signal only to those still alive. A descriptor becomes
// readable when its process ends, also while it is a zombie, so one epoll set
// over all of them is the whole wait, and each leaves the set as it ends.
//
// Descriptors are held below the open-file limit less a reserve, so that the
// scan of the process directory keeps room to work. A process beyond that is
// signalled through a descriptor of the moment and remembered by number and
// start time (it may rename itself or exec meanwhile); it is taken into the
// set as others end, and its descriptor is only ever trusted after a read of
// its stat file shows that process again. While some are not held, they are
// looked at again at a short interval that grows, since nothing would tell
// of their end: with very few descriptors, none may be held at all.
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

// This system library's header lacks C linkage for C++ callers.
extern "C" {
#include <sys/pidfd.h>
}

#include "base/diagnostics.h"
#include "base/i18n.h"
#include "process/fd.h"
#include "process/process.h"

namespace sigpost::process {
namespace {

// What the scan, the second read of a stat file and one passing process
// descriptor need at once, with room to spare.
constexpr long k_reserved_descriptors = 8;
constexpr int k_events_per_wait = 64;
constexpr int64_t k_no_deadline = INT64_MAX;
// How often processes not held are looked at again: soon at first, for
// processes that end on the signal, then more rarely.
constexpr int k_first_look_ms = 1;
constexpr int k_longest_look_ms = 50;

int64_t now_ns() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

int64_t deadline_after(int64_t from, int32_t ms) {
  return ms < 0 ? k_no_deadline : from + static_cast<int64_t>(ms) * 1'000'000;
}

// Rounded up, so that a wait never ends before its deadline.
int timeout_until(int64_t deadline) {
  if (deadline == k_no_deadline) {
    return -1;
  }
  const int64_t left = deadline - now_ns();
  if (left <= 0) {
    return 0;
  }
  const int64_t ms = (left + 999'999) / 1'000'000;
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

void read_descriptor_limit(wait_set& set) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur > static_cast<rlim_t>(LONG_MAX)) {
    set.descriptor_limit = LONG_MAX;
    return;
  }
  set.descriptor_limit = static_cast<long>(limit.rlim_cur);
}

// Once per run, and only when the held descriptors reach the soft limit.
bool raise_descriptor_limit(wait_set& set) {
  if (set.limit_raised) {
    return false;
  }
  set.limit_raised = true;
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) {
    return false;
  }
  limit.rlim_cur = limit.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return false;
  }
  read_descriptor_limit(set);
  return true;
}

void start(wait_set& set, const signal_request& request) {
  if (set.started) {
    return;
  }
  set.started = true;
  set.follow_up_info = follow_up_signal_info(request);
  set.self = getpid();
  read_descriptor_limit(set);
}

// Descriptors are handed out lowest first, so one numbered within the reserve
// means that the descriptors below it are all taken.
bool room_to_hold(wait_set& set, int fd) {
  return fd < set.descriptor_limit - k_reserved_descriptors ||
         (raise_descriptor_limit(set) && fd < set.descriptor_limit - k_reserved_descriptors);
}

// Made when the first descriptor is held, so that a run that can hold none
// keeps every descriptor for its sends.
bool hold(wait_set& set, size_t index, int fd) {
  if (set.epoll_fd < 0) {
    set.epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    if (set.epoll_fd < 0) {
      return false;
    }
  }
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = index;
  if (epoll_ctl(set.epoll_fd, EPOLL_CTL_ADD, fd, &event) != 0) {
    return false;
  }
  set.processes[index].pidfd = fd;
  ++set.held;
  return true;
}

// A descriptor for pid, or the negative errno; a limit reached is raised
// once. checked and verdict as for open_scanned_process.
int open_descriptor(wait_set& set, int32_t pid, const scanned_process* scanned,
                    const signal_request* checked = nullptr, int* verdict = nullptr) {
  for (;;) {
    int fd = 0;
    if (scanned != nullptr) {
      fd = open_scanned_process(pid, *scanned, checked, verdict);
    } else {
      fd = pidfd_open(pid, 0);
      fd = fd < 0 ? -errno : fd;
    }
    if (fd != -EMFILE || !raise_descriptor_limit(set)) {
      return fd;
    }
  }
}

// The path of a process's entry, read without holding the directory open.
struct process_entry {
  process_entry(const char* root, int32_t pid) { snprintf(path, sizeof path, "%s/%d", root, pid); }
  char path[k_stat_line_size];
};

void copy_text(char* to, size_t size, std::string_view text) {
  const size_t length = text.size() < size ? text.size() : size - 1;
  if (length > 0) {  // an empty view may have no data at all
    memcpy(to, text.data(), length);
  }
  to[length] = '\0';
}

// Called while a descriptor for the process is open, so that what is read is
// that process's. A process found by name is known by what the scan read.
bool remember(wait_set& set, watched_process& watched, const scanned_process* scanned) {
  if (scanned != nullptr) {
    return true;
  }
  const process_entry entry{set.proc_root, watched.pid};
  stat_line line;
  if (read_stat_line(AT_FDCWD, entry.path, line) != 0) {
    return false;
  }
  copy_text(watched.start_time, sizeof watched.start_time, stat_start_time(line));
  return true;
}

// A descriptor for a process that is not held, trusted only once its stat
// file shows the start time remembered; -ESRCH when that process has ended.
int open_remembered(wait_set& set, const watched_process& watched) {
  const process_entry entry{set.proc_root, watched.pid};
  const scanned_process remembered{AT_FDCWD, entry.path, nullptr, watched.start_time};
  return open_descriptor(set, watched.pid, &remembered);
}

void mark_ended_not_held(wait_set& set, watched_process& watched) {
  watched.ended = true;
  --set.not_held;
}

// Lost to the wait, for a reason other than its end: counted as a failure.
void give_up(wait_set& set, watched_process& watched, int error) {
  errno = error;
  warn_after_output(tr("pidfd_open() failed: %d"), watched.pid);
  watched.failed = true;
  mark_ended_not_held(set, watched);
}

watched_process& append(wait_set& set) {
  if (set.count == set.allocated) {
    const size_t allocated = set.allocated == 0 ? 64 : set.allocated * 2;
    const size_t bytes = allocated * sizeof(watched_process);
    void* grown = realloc(set.processes, bytes);
    if (grown == nullptr) {
      err_after_output(EXIT_FAILURE, "cannot allocate %zu bytes", bytes);
    }
    set.processes = static_cast<watched_process*>(grown);
    set.allocated = allocated;
  }
  watched_process& watched = set.processes[set.count++];
  watched = watched_process{};
  return watched;
}

// Whether pid, with the start time a scan read (empty for a number typed),
// stands for a process of the set. A held descriptor that shows its process
// alive keeps the number from passing to another.
bool is_member(const wait_set& set, int32_t pid, std::string_view start_time) {
  for (size_t i = 0; i < set.count; ++i) {
    const watched_process& watched = set.processes[i];
    if (watched.pid != pid) {
      continue;
    }
    if (!start_time.empty() && watched.start_time[0] != '\0') {
      if (start_time == watched.start_time) {
        return true;
      }
      continue;
    }
    if (!watched.ended && (watched.pidfd < 0 || !has_ended(watched.pidfd))) {
      return true;
    }
  }
  return false;
}

void watch(wait_set& set, const signal_request& request, const scanned_process* scanned, unique_fd& pidfd) {
  const size_t index = set.count;
  watched_process& watched = append(set);
  watched.pid = request.pid;
  watched.target = request.target;
  if (scanned != nullptr) {
    copy_text(watched.start_time, sizeof watched.start_time, scanned->start_time);
  }
  if (room_to_hold(set, pidfd.get()) && hold(set, index, pidfd.get())) {
    pidfd.release();
    return;
  }
  if (!remember(set, watched, scanned)) {
    // Nothing to know it by later: held after all, from the reserve.
    if (hold(set, index, pidfd.get())) {
      pidfd.release();
      return;
    }
    warn_after_output("%s", set.epoll_fd < 0 ? tr("epoll_create1() failed") : tr("epoll_ctl() failed"));
    watched.failed = true;
    watched.ended = true;
    return;
  }
  watched.ended = has_ended(pidfd.get());
  if (!watched.ended) {
    ++set.not_held;
  }
}

// Looks at every process that is not held: takes it into the set while
// there is room, and notes it ended when it has.
void look_at_not_held(wait_set& set) {
  for (size_t i = 0; i < set.count && set.not_held > 0; ++i) {
    watched_process& watched = set.processes[i];
    if (watched.ended || watched.pidfd >= 0) {
      continue;
    }
    const int fd = open_remembered(set, watched);
    if (fd == -ESRCH) {
      mark_ended_not_held(set, watched);
      continue;
    }
    // Looked at again once descriptors are free.
    if (fd == -EMFILE || fd == -ENFILE) {
      return;
    }
    if (fd < 0) {
      give_up(set, watched, -fd);
      continue;
    }
    if (has_ended(fd)) {
      close(fd);
      mark_ended_not_held(set, watched);
      continue;
    }
    if (room_to_hold(set, fd) && hold(set, i, fd)) {
      --set.not_held;
      continue;
    }
    close(fd);
  }
}

// Waits until every process has ended or the deadline has passed, and
// notes each end.
void wait_until(wait_set& set, int64_t deadline) {
  epoll_event events[k_events_per_wait];
  int look_after_ms = k_first_look_ms;
  for (;;) {
    look_at_not_held(set);
    if (set.held + set.not_held == 0) {
      return;
    }
    const int left = timeout_until(deadline);
    int timeout = left;
    if (set.not_held > 0 && left != 0 && (left < 0 || left > look_after_ms)) {
      timeout = look_after_ms;
      look_after_ms = look_after_ms * 2 < k_longest_look_ms ? look_after_ms * 2 : k_longest_look_ms;
    }
    // What was printed reaches its reader before the wait.
    flush_output();
    int ready = 0;
    if (set.held > 0) {
      ready = epoll_wait(set.epoll_fd, events, k_events_per_wait, timeout);
    } else {
      ready = poll(nullptr, 0, timeout);
    }
    if (ready < 0) {
      // A stop and continue of this program ends the wait early; the deadline stays.
      if (errno == EINTR) {
        continue;
      }
      err_after_output(EXIT_FAILURE, "%s", tr("epoll_wait() failed"));
    }
    for (int i = 0; i < ready && set.held > 0; ++i) {
      watched_process& watched = set.processes[events[i].data.u64];
      close(watched.pidfd);  // which takes it out of the epoll set
      watched.pidfd = -1;
      watched.ended = true;
      --set.held;
    }
    if (ready == 0 && left == 0) {
      return;
    }
  }
}

void send_step(const signal_request& request, watched_process& watched, int pidfd, int32_t signal,
               siginfo_t& info) {
  if (request.verbose) {
    printf(tr("timeout, sending signal %d to pid %d\n"), signal, watched.pid);
  }
  // ESRCH: it ended and was collected after the wait looked; the wait will see it.
  if (pidfd_send_signal(pidfd, signal, &info, 0) < 0 && errno != ESRCH) {
    warn_after_output(tr("sending signal to %s failed"), watched.target);
    watched.failed = true;
  }
}

void run_step(const signal_request& request, wait_set& set, int32_t signal) {
  siginfo_t info = set.follow_up_info;
  info.si_signo = signal;
  for (size_t i = 0; i < set.count; ++i) {
    watched_process& watched = set.processes[i];
    if (watched.ended) {
      continue;
    }
    if (watched.pidfd >= 0) {
      send_step(request, watched, watched.pidfd, signal, info);
      continue;
    }
    const int fd = open_remembered(set, watched);
    if (fd == -ESRCH) {
      mark_ended_not_held(set, watched);
      continue;
    }
    if (fd < 0) {
      give_up(set, watched, -fd);
      continue;
    }
    const unique_fd passing{fd};
    if (has_ended(fd)) {
      mark_ended_not_held(set, watched);
      continue;
    }
    send_step(request, watched, fd, signal, info);
  }
}

bool still_running(wait_set& set, watched_process& watched) {
  if (watched.ended) {
    return false;
  }
  if (watched.pidfd >= 0) {
    return true;
  }
  const int fd = open_remembered(set, watched);
  if (fd == -ESRCH) {
    mark_ended_not_held(set, watched);
    return false;
  }
  if (fd >= 0) {
    const unique_fd passing{fd};
    if (has_ended(fd)) {
      mark_ended_not_held(set, watched);
      return false;
    }
  }
  return true;
}

void release(wait_set& set) {
  for (size_t i = 0; i < set.count; ++i) {
    if (set.processes[i].pidfd >= 0) {
      close(set.processes[i].pidfd);
    }
  }
  free(set.processes);
  if (set.epoll_fd >= 0) {
    close(set.epoll_fd);
  }
  set = wait_set{};
}

}  // namespace

bool has_ended(int pidfd) {
  pollfd entry{pidfd, POLLIN, 0};
  return poll(&entry, 1, 0) > 0;
}

int deliver_and_watch(const signal_request& request, const scanned_process* scanned, wait_set& waiting) {
  start(waiting, request);
  if (request.pid != waiting.self && is_member(waiting, request.pid, scanned != nullptr ? scanned->start_time : "")) {
    return k_already_member;
  }
  // With require_handler, only a process known to catch the signal is
  // announced and listed.
  if (!request.require_handler) {
    announce_send(request);
    if (request.pids_only) {
      printf("%ld\n", static_cast<long>(request.pid));
    }
  }
  int verdict = 0;
  const int fd = open_descriptor(waiting, request.pid, scanned, &request, &verdict);
  if (fd == -ECANCELED) {
    return verdict;
  }
  if (fd == -ESRCH) {
    // Gone already: nothing to wait for when nothing was to be sent.
    if (request.pids_only) {
      return request.require_handler ? k_passed_over : 0;
    }
    errno = ESRCH;
    warn_after_output(tr("sending signal to %s failed"), request.target);
    return -1;
  }
  if (fd < 0) {
    errno = -fd;
    warn_after_output(tr("pidfd_open() failed: %d"), request.pid);
    return -1;
  }
  unique_fd pidfd{fd};
  if (request.require_handler) {
    if (scanned == nullptr) {
      if (const int result = check_number_handler(request, fd); result != 0) {
        return result;
      }
    }
    if (request.pids_only) {
      printf("%ld\n", static_cast<long>(request.pid));
    }
  }
  if (!request.pids_only) {
    int result = 0;
    if (request.follow_ups_set) {
      result = pidfd_send_signal(fd, request.signal, &waiting.follow_up_info, 0);
      if (result < 0) {
        warn_after_output(tr("sending signal to %s failed"), request.target);
      }
    } else {
      result = send_through_descriptor(request, fd);
      if (result == k_no_descriptor) {
        errno = ENOSYS;
        warn_after_output(tr("sending signal to %s failed"), request.target);
        result = -1;
      }
    }
    if (result < 0) {
      return result;
    }
  }
  if (request.pid != waiting.self) {
    watch(waiting, request, scanned, pidfd);
  }
  return 0;
}

wait_outcome finish_waiting(const signal_request& request, wait_set& waiting) {
  wait_outcome outcome;
  if (waiting.count > 0) {
    int64_t step_start = now_ns();
    for (const follow_up* step = request.follow_ups.first; step != nullptr && !request.pids_only;
         step = step->next) {
      wait_until(waiting, deadline_after(step_start, step->timeout_ms));
      if (waiting.held + waiting.not_held == 0) {
        break;
      }
      run_step(request, waiting, step->signal);
      step_start = now_ns();
    }
    wait_until(waiting, deadline_after(step_start, request.wait_limit_ms));
    for (size_t i = 0; i < waiting.count; ++i) {
      watched_process& watched = waiting.processes[i];
      if (still_running(waiting, watched)) {
        warnx_after_output(tr("pid %d still running"), watched.pid);
        ++outcome.survivors;
      }
      if (watched.failed) {
        ++outcome.failures;
      }
    }
  }
  release(waiting);
  return outcome;
}

}  // namespace sigpost::process
