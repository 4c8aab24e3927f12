// SPDX-License-Identifier: GPL-2.0-or-later
#include <cerrno>
#include <clocale>
#include <cstdlib>

#include "cli/cli.h"
#include "base/diagnostics.h"
#include "base/i18n.h"
#include "base/report.h"

int main(int argc, char** argv) {
  using namespace sigpost;
  setlocale(LC_ALL, "");
  bindtextdomain(k_text_domain, SIGPOST_LOCALEDIR);
  textdomain(k_text_domain);
  atexit(cli::check_output_at_exit);

  signal_request request;
  const int first = cli::parse_options(argc, argv, request);
  // argc may be 0 when the program is started without even its own name.
  if (first >= argc) {
    report::not_enough_arguments();
  }
  return cli::dispatch_targets(request, argc, argv, first);
}
