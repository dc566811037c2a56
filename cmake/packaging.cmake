# Install rules and the Debian package.
# `cmake --install <build> --prefix P` puts the two programs, rowsift and rowsort, in P/bin, their
# manual pages in P/share/man/man1, their bash completion in P/share/bash-completion/completions
# and P/lib/rowsift/gnubin/sort, a relative link to ../../../bin/rowsort; `cpack -G DEB` in the
# build folder makes rowsift_<version>-1_<arch>.deb with the same files under /usr, the manual
# pages compressed as Debian policy asks.
# Included once from the top-level CMakeLists.txt, after the rowsift and rowsort targets are defined.

include(GNUInstallDirs)

install(TARGETS rowsift rowsort RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/doc/rowsift.1 ${PROJECT_SOURCE_DIR}/doc/rowsort.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# Bash completion, where bash-completion's loader looks a program's file up by the program's name.
install(FILES ${PROJECT_SOURCE_DIR}/completion/rowsift ${PROJECT_SOURCE_DIR}/completion/rowsort
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)

# A folder that holds `sort` as a link to rowsort, for a user who puts it first in PATH so that
# scripts calling sort run rowsort, as other command sets ship theirs; never on the default PATH.
# The link is relative so that it resolves in any prefix, in the package's staging folder and on
# the machine it is installed on. It is made in the build folder (where it points nowhere) and
# installed as the link it is.
set(rowsift_gnubin_dir ${CMAKE_INSTALL_LIBDIR}/rowsift/gnubin)
cmake_path(ABSOLUTE_PATH rowsift_gnubin_dir BASE_DIRECTORY /prefix OUTPUT_VARIABLE rowsift_gnubin_at)
cmake_path(ABSOLUTE_PATH CMAKE_INSTALL_BINDIR BASE_DIRECTORY /prefix OUTPUT_VARIABLE rowsift_bin_at)
cmake_path(RELATIVE_PATH rowsift_bin_at BASE_DIRECTORY ${rowsift_gnubin_at} OUTPUT_VARIABLE rowsift_gnubin_target)
file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/gnubin)
file(CREATE_LINK ${rowsift_gnubin_target}/rowsort ${PROJECT_BINARY_DIR}/gnubin/sort SYMBOLIC)
install(FILES ${PROJECT_BINARY_DIR}/gnubin/sort DESTINATION ${rowsift_gnubin_dir})

set(ROWSIFT_PACKAGE_MAINTAINER "rowsift maintainers <maintainers@users.noreply.c-seed-e3f6702b.example>"
    CACHE STRING "Maintainer field of the Debian package: Name <address>")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME rowsift)
set(CPACK_PACKAGE_VENDOR "rowsift maintainers")
set(CPACK_PACKAGE_CONTACT "${ROWSIFT_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "sort lines of text files: rowsift, and rowsort with GNU sort's options")
set(CPACK_PACKAGE_DESCRIPTION
    "rowsift reads a text file, sorts its lines and writes them out with CR LF line ends, to a new \
file or in place over the input. Lines compare as unsigned bytes, exactly or with A-Z folded to \
a-z, over the whole line or from a given column, and over all of that text or a given number of \
bytes. rowsort is the same engine behind GNU sort's command line: it takes every option GNU sort \
takes and writes the bytes GNU sort writes in the same locale, with its messages (under its own \
name) and exit statuses. A file larger than memory is sorted in chunks through temporary files, \
with the same result. Sorting, reading and writing use all the CPUs the process may run on. \
/usr/lib/rowsift/gnubin holds a sort that runs rowsort, for those who put it first in PATH.")
# A package must not carry the build's debug symbols, and the dev presets build with them.
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_PACKAGE_NAME rowsift)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${ROWSIFT_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

# dpkg-shlibdeps computes exact, versioned dependencies from the binary; without it (a system
# that is no Debian derivative) the shared libraries it links (the C library, and LZ4 where its
# static library was not found) fall back unversioned. xxHash is built in from its header.
find_program(ROWSIFT_DPKG_SHLIBDEPS dpkg-shlibdeps)
mark_as_advanced(ROWSIFT_DPKG_SHLIBDEPS)
if(ROWSIFT_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
  if(ROWSIFT_LZ4_ARCHIVE)
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6")
  else()
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, liblz4-1")
  endif()
endif()

# Debian ships manual pages gzip-compressed, without name or time stamp so that the package is
# reproducible. Compressing in the staging folder, after installation and before the package is
# built, leaves `cmake --install` with the plain page that `man -l` and editors read as it is.
# Without gzip the plain page goes into the package, which man reads just as well.
find_program(ROWSIFT_GZIP gzip)
mark_as_advanced(ROWSIFT_GZIP)
if(ROWSIFT_GZIP)
  set(rowsift_compress_script ${PROJECT_BINARY_DIR}/rowsift-compress-man-pages.cmake)
  file(CONFIGURE OUTPUT ${rowsift_compress_script} CONTENT [=[
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()
file(GLOB_RECURSE pages "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
list(FILTER pages INCLUDE REGEX "/man/man[1-9]/[^/]+\\.[1-9]$")
if(NOT pages)
  message(FATAL_ERROR "no manual page under ${CPACK_TEMPORARY_INSTALL_DIRECTORY} to compress")
endif()
foreach(page IN LISTS pages)
  execute_process(COMMAND "@ROWSIFT_GZIP@" -9nf "${page}" RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "gzip of ${page} failed: ${failed}")
  endif()
endforeach()
]=] @ONLY)
  set(CPACK_PRE_BUILD_SCRIPTS ${rowsift_compress_script})
endif()

# A source package holds the sources, not build folders or the repository's history.
set(CPACK_SOURCE_GENERATOR TGZ)
# (Regular expressions written without backslashes, which CPackConfig.cmake would need doubled.)
set(CPACK_SOURCE_IGNORE_FILES "/[.]git/" "/build[^/]*/" "/_CPack_Packages/")

include(CPack)
