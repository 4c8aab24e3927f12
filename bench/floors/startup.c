// SPDX-License-Identifier: GPL-2.0-or-later
/* The least a program must do to start like sigpost and send one signal:
 * locale, message catalogue domain, an exit-time function, one kill() call.
 * Usage: startup -s SIGNAL PID */
#include <libintl.h>
#include <locale.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

static void at_end(void) {
  if (fflush(stdout) != 0) {
    _Exit(1);
  }
}

int main(int argc, char **argv) {
  setlocale(LC_ALL, "");
  bindtextdomain("quillkit", "/usr/share/locale");
  textdomain("quillkit");
  atexit(at_end);
  if (argc != 4) {
    fputs("usage: startup -s SIGNAL PID\n", stderr);
    return 2;
  }
  if (kill((pid_t)strtol(argv[3], NULL, 10), (int)strtol(argv[2], NULL, 10)) != 0) {
    perror("kill");
    return 1;
  }
  return 0;
}
