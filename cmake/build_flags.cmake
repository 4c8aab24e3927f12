# SPDX-License-Identifier: GPL-2.0-or-later
# Compiler and linker flags for every target of the build.

# Reproducible builds: the folders of the sources and of the build tree must
# not show in what the compiler writes (debug information, __FILE__), so that
# two checkouts in different places give the same bytes; the build ID then
# follows the content. The build tree comes last because GCC tries the last
# map first, and the build tree may lie inside the sources.
add_compile_options(-ffile-prefix-map=${PROJECT_SOURCE_DIR}=.
                    -ffile-prefix-map=${PROJECT_BINARY_DIR}=.)

# Hardening as Debian builds its packages: fortified libc calls (they need the
# optimiser, so not in Debug builds), stack protection and read-only
# relocations. Immediate
# binding (-z now) is left out: it would bind all the program's imports at
# start-up, where it binds a few today.
option(SIGPOST_HARDENING "Build with fortified libc calls, stack protection and read-only relocations" ON)
if(SIGPOST_HARDENING AND NOT SIGPOST_SANITIZE)
  add_compile_options("$<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
  add_compile_options(-fstack-protector-strong)
  add_link_options(-Wl,-z,relro)
endif()
