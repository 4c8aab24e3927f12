// SPDX-License-Identifier: GPL-2.0-or-later
// Message catalogue lookup for the texts users read.
#pragma once

#include <clocale>
#include <libintl.h>

namespace sigpost {

inline constexpr const char* k_text_domain = "quillkit";

// Returns the translation of msgid in the program's domain, or msgid itself.
// format_arg lets the compiler check printf arguments against the msgid.
[[gnu::format_arg(1)]] inline const char* tr(const char* msgid) {
  return dcgettext(nullptr, msgid, LC_MESSAGES);
}

}  // namespace sigpost
