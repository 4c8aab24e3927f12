// SPDX-License-Identifier: GPL-2.0-or-later
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "cli/cli.h"
#include "base/i18n.h"

namespace sigpost::cli {

namespace {
// The two literals are joined at compile time, so SIGPOST_VERSION has to be a quoted string.
constexpr const char* k_package_string = "quillkit " SIGPOST_VERSION;
}

// Runs as soon as the walk of the options meets -h, so later arguments are not looked at. The
// results of the prints go unchecked because exit runs check_output_at_exit, which main registered
// before parsing and which turns a failed write into status 1.
void show_usage() {
  // Each option line is its own catalogue entry so translators can align it.
  fputs(tr("\nUsage:\n"), stdout);
  // The translated text is itself the format, so a translation has to keep its single %s.
  printf(tr(" %s [options] <pid>|<name>...\n"), program_invocation_short_name);
  printf(tr(" %s -C [options] <cgroup>...\n"), program_invocation_short_name);
  fputc('\n', stdout);
  fputs(tr("Forcibly terminate a process.\n"), stdout);
  fputs(tr("\nOptions:\n"), stdout);
  // Descriptions start at column 24, padded by hand inside each entry.
  fputs(tr(" -a, --all              do not restrict the name-to-pid conversion to processes\n"
           "                          with the same uid as the present process\n"),
        stdout);
  fputs(tr(" -s, --signal <signal>  send this <signal> instead of SIGTERM\n"), stdout);
  fputs(tr(" -H, --require-handler  send only to processes that catch the signal\n"), stdout);
  fputs(tr(" -q, --queue <value>    use sigqueue(2), not kill(2), and pass <value> as data\n"), stdout);
  fputs(tr("     --timeout <milliseconds> <follow-up signal>\n"
           "                        wait up to timeout and send follow-up signal\n"),
        stdout);
  fputs(tr(" -w, --wait[=<milliseconds>]\n"
           "                        wait until the processes have ended, or at most\n"
           "                        <milliseconds>; --timeout steps run for all at once\n"),
        stdout);
  fputs(tr(" -C, --cgroup           every target is a cgroup v2 path: stop the whole cgroup\n"), stdout);
  fputs(tr(" -T, --tree             signal each process and all its descendants\n"), stdout);
  fputs(tr(" -p, --pid              print pids without signaling them\n"), stdout);
  fputs(tr(" -l, --list[=<signal>]  list signal names, or convert a signal number to a name\n"), stdout);
  fputs(tr(" -L, --table            list signal names and numbers\n"), stdout);
  fputs(tr("     --verbose          print pids that will be signaled\n"), stdout);
  fputc('\n', stdout);
  // Only the descriptions are translated here. The padding to 24 matches the column of the entries
  // above: " -h, --help" is 11 characters and gets 13 spaces.
  printf("%-24s%s\n%-24s%s\n", " -h, --help", tr("display this help"), " -V, --version",
         tr("display version"));
  printf(tr("\nFor more details see %s.\n"), "sigpost(1)");
  exit(EXIT_SUCCESS);
}

void show_version() {
  // The line is put together from pieces, and its newline comes only with the closing parenthesis:
  // "<name> from quillkit <version> (with: sigqueue, pidfd)", where the name is the one the
  // program was started by.
  printf(tr("%s from %s"), program_invocation_short_name, k_package_string);
  fputs(tr(" (with: "), stdout);
  // The facilities this build sends with; not translated.
  fputs("sigqueue", stdout);
  fputs(", ", stdout);
  fputs("pidfd", stdout);
  fputs(")\n", stdout);
  exit(EXIT_SUCCESS);
}

}  // namespace sigpost::cli
