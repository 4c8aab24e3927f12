# SPDX-License-Identifier: GPL-2.0-or-later
# Puts the license line in front of the template that xgettext just wrote, so
# that a regenerated template keeps it.
file(READ "${POT_FILE}" content)
string(PREPEND content "# SPDX-License-Identifier: GPL-2.0-or-later\n")
file(WRITE "${POT_FILE}" "${content}")
