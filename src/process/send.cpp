// SPDX-License-Identifier: GPL-2.0-or-later
#include "process/send.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <signal.h>
#include <unistd.h>

// This system library's header lacks C linkage for C++ callers.
extern "C" {
#include <sys/pidfd.h>
}

namespace sigpost::process {

int send_through(int pidfd, int32_t signal, const siginfo_t* info, unsigned flags) {
  // pidfd_send_signal takes the information as writable, yet only reads it.
  siginfo_t copy{};
  // A null info has to stay null in the call: the zeroed copy would carry signal number 0, which
  // the kernel refuses for any other signal.
  if (info != nullptr) {
    copy = *info;
  }
  return pidfd_send_signal(pidfd, signal, info != nullptr ? &copy : nullptr, flags) == 0 ? 0 : -errno;
}

int send_to_number(int32_t pid, int32_t signal, by_number how, int32_t value) {
  if (how == by_number::queued) {
    // Zeroed first because sival_int may fill only part of the union.
    sigval datum{};
    datum.sival_int = value;
    return sigqueue(pid, signal, datum) == 0 ? 0 : -errno;
  }
  return kill(pid, signal) == 0 ? 0 : -errno;
}

siginfo_t queued_signal_info(int32_t signal, int32_t value) {
  siginfo_t info;
  // Clears padding and unset fields too, so no stray stack bytes go out with the signal.
  memset(&info, 0, sizeof info);
  info.si_signo = signal;
  info.si_code = SI_QUEUE;
  info.si_pid = getpid();
  info.si_uid = getuid();
  info.si_value.sival_int = value;
  return info;
}

siginfo_t follow_up_signal_info(const signal_request& request) {
  // With signal 15 and no queue value the datum is 15, and it stays 15 in later steps, since
  // schedule_run replaces only si_signo.
  return queued_signal_info(request.signal, request.queue_set ? request.queue_value : request.signal);
}

// A non-null result points into storage, which must therefore outlive the send.
const siginfo_t* first_signal_info(const signal_request& request, siginfo_t& storage) {
  if (request.follow_ups_set) {
    storage = follow_up_signal_info(request);
    return &storage;
  }
  if (request.queue_set) {
    storage = queued_signal_info(request.signal, request.queue_value);
    return &storage;
  }
  return nullptr;
}

}  // namespace sigpost::process
