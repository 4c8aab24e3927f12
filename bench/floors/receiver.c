// SPDX-License-Identifier: GPL-2.0-or-later
/* A receiver that exits with status 0 on its first SIGTERM. It writes one byte
 * to standard output once the handler is in place, so that whoever started it
 * knows when it is ready, and ends by itself after LIFETIME seconds at most.
 * Usage: receiver [LIFETIME] */
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

static void on_term(int signo) {
  (void)signo;
  _exit(0);
}

int main(int argc, char **argv) {
  struct sigaction action = {0};
  action.sa_handler = on_term;
  sigemptyset(&action.sa_mask);
  if (sigaction(SIGTERM, &action, NULL) != 0) {
    return 2;
  }
  alarm(argc > 1 ? (unsigned)strtoul(argv[1], NULL, 10) : 60);
  if (write(STDOUT_FILENO, "r", 1) != 1) {
    return 2;
  }
  close(STDOUT_FILENO);
  for (;;) {
    pause();
  }
}
