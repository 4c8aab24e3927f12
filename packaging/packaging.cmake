# SPDX-License-Identifier: GPL-2.0-or-later
# The Debian package and the RPM: cpack -G DEB or cpack -G RPM in the build
# tree. Both put the program under /usr, and the program reads its catalogues
# from the configured prefix, so the tree must be configured with
# -DCMAKE_INSTALL_PREFIX=/usr (stage.cmake refuses otherwise). stage.cmake also
# finishes each package's staged files: compressed manual page, documentation
# in the format's own places, modes and times; normalise.cmake the .deb's
# archive headers.

# Nobody can be named for every build, so there is no default: the packages
# need one (stage.cmake says so), the rest of the build does not.
set(SIGPOST_MAINTAINER "" CACHE STRING
    "Maintainer the packages name, as \"Name <address>\" (needed for cpack)")
if(SIGPOST_MAINTAINER AND
   NOT SIGPOST_MAINTAINER MATCHES "^[^<>@,]*[^<>@, ] <[^<>@ ]+@[^<>@ ]+\\.[^<>@ .]+>$")
  message(FATAL_ERROR "SIGPOST_MAINTAINER must read \"Name <user@host.domain>\": '${SIGPOST_MAINTAINER}'")
endif()

find_program(SIGPOST_RPMBUILD rpmbuild)
if(SIGPOST_RPMBUILD)
  set(CPACK_GENERATOR DEB RPM)
else()
  set(CPACK_GENERATOR DEB)
endif()
set(CPACK_PACKAGE_NAME sigpost)
set(CPACK_PACKAGE_VENDOR "sigpost developers")
set(CPACK_PACKAGE_CONTACT "${SIGPOST_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "send signals to processes by number or by command name")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "sigpost sends a signal to processes named by number or by command name.\n"
    "It can queue a signal with an integer datum, escalate with follow-up\n"
    "signals while a process outlives its timeouts, print the process numbers\n"
    "a name stands for, and list signal names or convert numbers and shell\n"
    "exit statuses to names.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Installed with CMAKE_INSTALL_DO_STRIP, and stage.cmake drops the compiler's
# notes as well: the build tree keeps the program with its debug information.
set(CPACK_STRIP_FILES ON)
set(CPACK_SIGPOST_STRIP ${CMAKE_STRIP})
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/stage.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/normalise.cmake)

# What stage.cmake needs to know of this build.
set(CPACK_SIGPOST_SOURCE_DIR ${PROJECT_SOURCE_DIR})
set(CPACK_SIGPOST_EPOCH ${SIGPOST_SOURCE_DATE_EPOCH})
set(CPACK_SIGPOST_RUNTIME_LOCALEDIR ${SIGPOST_RUNTIME_LOCALEDIR})
set(CPACK_SIGPOST_HAVE_CATALOGUES ${SIGPOST_HAVE_CATALOGUES})
set(CPACK_SIGPOST_RPM_CHANGELOG ${PROJECT_BINARY_DIR}/packaging/rpm-changelog)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The C++ runtime is linked in, so the system library is the only dependency.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.36)")

set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
set(CPACK_RPM_PACKAGE_RELEASE 1)
set(CPACK_RPM_PACKAGE_LICENSE GPL-2.0-or-later)
set(CPACK_RPM_PACKAGE_GROUP "Applications/System")
set(CPACK_RPM_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
# rpmbuild derives the dependencies on the system library from the program.
set(CPACK_RPM_PACKAGE_AUTOREQ ON)
# The program reads its catalogues from /usr/share/locale, wherever it lies.
set(CPACK_PACKAGE_RELOCATABLE OFF)
set(CPACK_RPM_CHANGELOG_FILE ${CPACK_SIGPOST_RPM_CHANGELOG})
set(CPACK_RPM_USER_FILELIST
    "%license /usr/share/licenses/sigpost/LICENSE"
    "%doc /usr/share/doc/sigpost/NEWS.md"
    "%doc /usr/share/doc/sigpost/README.md")
# The package owns its files, not the directories other packages share.
file(GLOB sigpost_po_files ${PROJECT_SOURCE_DIR}/po/*.po)
set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION
    /usr/share/bash-completion /usr/share/bash-completion/completions
    /usr/share/zsh /usr/share/zsh/vendor-completions
    /usr/share/fish /usr/share/fish/vendor_completions.d
    /usr/share/man /usr/share/man/man1 /usr/share/locale /usr/share/licenses)
foreach(po_file IN LISTS sigpost_po_files)
  get_filename_component(lang ${po_file} NAME_WE)
  list(APPEND CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION
       /usr/share/locale/${lang} /usr/share/locale/${lang}/LC_MESSAGES)
endforeach()
# The same bytes for the same sources: no links under /usr/lib/.build-id, a
# fixed build host, and the build time and file times of SOURCE_DATE_EPOCH,
# which stage.cmake sets. The staged files are final: rpmbuild's own pass over
# them (stripping once more) would only give them a new time.
set(CPACK_RPM_SPEC_MORE_DEFINE
    "%define __os_install_post %{nil}
%define _build_id_links none
%define _buildhost reproducible
%define use_source_date_epoch_as_buildtime 1
%define clamp_mtime_to_source_date_epoch 1")

include(CPack)
