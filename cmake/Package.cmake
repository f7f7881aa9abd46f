# What `cmake --install` lays out under its prefix, and the Debian packages CPack makes of
# it (`cpack -G DEB` in the build folder). Under a prefix P:
#
#   P/lib/quillmeter/bin/quillmeter            the bundle, as in the build tree
#   P/lib/quillmeter/lib/quillmeter-desktop.so the desktop shell, loaded on a desktop
#   P/lib/quillmeter/share/quillmeter/         its resources; Info.json says who installed it
#   P/bin/quillmeter                           a relative link to the bundle's executable
#   P/lib/systemd/user/quillmeter.service      the user unit for boxes without a desktop
#   P/share/applications/quillmeter.desktop    the desktop entry, and its icons in
#   P/share/icons/hicolor/                       share/icons/hicolor (with Qt only)
#   P/share/man/man1/quillmeter.1.gz           the manual page (when scdoc is there)
#   P/share/bash-completion/completions/quillmeter
#   P/share/doc/quillmeter/                    copyright and changelog.Debian.gz
#   P/share/lintian/overrides/quillmeter       the lintian tags kept, with their reasons
#
# and of the publishing server:
#
#   P/bin/quillmeter-server
#   P/lib/systemd/system/quillmeter-server.service   the system unit, not enabled
#   P/share/man/man1/quillmeter-server.1.gz
#   P/share/doc/quillmeter-server/                   copyright and changelog.Debian.gz
#   P/share/lintian/overrides/quillmeter-server
#
# Each package is one install component: "quillmeter" (the desktop program, which never
# carries the server) and "server" (which never carries the desktop program nor Qt).

set(QUILLMETER_INSTALLED_BY "package" CACHE STRING
    "Who owns an installed bundle; \"package\" turns its self-update off. Empty: it updates itself")

set(_bundle lib/quillmeter)
set(_staging ${CMAKE_BINARY_DIR}/install-staging)
file(MAKE_DIRECTORY ${_staging})

install(TARGETS quillmeter RUNTIME DESTINATION ${_bundle}/bin COMPONENT quillmeter)
# The desktop shell, which the program loads from the bundle's lib/ when it runs on a desktop.
if(TARGET quillmeter_desktop)
  install(TARGETS quillmeter_desktop LIBRARY DESTINATION ${_bundle}/lib COMPONENT quillmeter)
endif()

# The installed bundle's Info.json: the build tree's, plus who installed it, so that the
# program leaves its updates to the package manager.
if(QUILLMETER_INSTALLED_BY)
  set(QUILLMETER_INFO_INSTALLED ",\n  \"QuillmeterInstalledBy\" : \"${QUILLMETER_INSTALLED_BY}\"")
else()
  set(QUILLMETER_INFO_INSTALLED "")
endif()
configure_file(${CMAKE_SOURCE_DIR}/cmake/Info.json.in ${_staging}/Info.json @ONLY)
install(FILES ${_staging}/Info.json ${CMAKE_SOURCE_DIR}/resources/prices.json
              ${CMAKE_SOURCE_DIR}/resources/gts-root-r1.der
              ${CMAKE_SOURCE_DIR}/resources/gts-root-r2.der
              ${CMAKE_SOURCE_DIR}/resources/gts-root-r3.der
              ${CMAKE_SOURCE_DIR}/resources/gts-root-r4.der
        DESTINATION ${_bundle}/share/quillmeter COMPONENT quillmeter)

# The command on PATH. /proc/self/exe resolves the link, so the program still finds its bundle.
file(CREATE_LINK ../${_bundle}/bin/quillmeter ${_staging}/quillmeter SYMBOLIC)
install(FILES ${_staging}/quillmeter DESTINATION bin COMPONENT quillmeter)

# The user unit runs the command of the prefix it is installed under, which is known only at
# install time (`cmake --install --prefix` and CPack choose it then).
install(CODE "
  set(QUILLMETER_COMMAND \"\${CMAKE_INSTALL_PREFIX}/bin/quillmeter\")
  configure_file(\"${CMAKE_SOURCE_DIR}/resources/quillmeter.service.in\"
                 \"${_staging}/quillmeter.service\" @ONLY)
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/user\" TYPE FILE
       FILES \"${_staging}/quillmeter.service\")
" COMPONENT quillmeter)

# The server and its system unit, which runs the command of the prefix it is installed under.
install(TARGETS quillmeter-server RUNTIME DESTINATION bin COMPONENT server)
install(CODE "
  set(QUILLMETER_SERVER_COMMAND \"\${CMAKE_INSTALL_PREFIX}/bin/quillmeter-server\")
  configure_file(\"${CMAKE_SOURCE_DIR}/resources/quillmeter-server.service.in\"
                 \"${_staging}/quillmeter-server.service\" @ONLY)
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/system\" TYPE FILE
       FILES \"${_staging}/quillmeter-server.service\")
" COMPONENT server)

install(FILES ${CMAKE_SOURCE_DIR}/resources/quillmeter.desktop DESTINATION share/applications
        COMPONENT quillmeter)
if(TARGET quillmeter_desktop_icons)
  install(DIRECTORY ${QUILLMETER_BUNDLE_DIR}/share/icons/hicolor DESTINATION share/icons
          COMPONENT quillmeter)
endif()

install(FILES ${CMAKE_SOURCE_DIR}/resources/quillmeter.bash-completion
        DESTINATION share/bash-completion/completions RENAME quillmeter COMPONENT quillmeter)

# Manual pages, written in scdoc (docs/<name>.<section>.scd) and built to roff, compressed as
# Debian keeps them (gzip -n: no name or time stamp, so the same page gives the same bytes),
# and installed with `component`. Without scdoc there are none.
find_program(SCDOC scdoc)
find_program(GZIP gzip)
if(NOT SCDOC OR NOT GZIP)
  message(STATUS "scdoc or gzip not found: building without the manual pages")
endif()
function(quillmeter_manual_page name section component)
  if(NOT SCDOC OR NOT GZIP)
    return()
  endif()
  set(_man ${CMAKE_BINARY_DIR}/man)
  set(_page ${_man}/${name}.${section})
  add_custom_command(
    OUTPUT ${_page} ${_page}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_man}
    COMMAND sh -c "\"$0\" < \"$1\" > \"$2\"" ${SCDOC}
            ${CMAKE_SOURCE_DIR}/docs/${name}.${section}.scd ${_page}
    COMMAND sh -c "\"$0\" -9nc \"$1\" > \"$2\"" ${GZIP} ${_page} ${_page}.gz
    DEPENDS ${CMAKE_SOURCE_DIR}/docs/${name}.${section}.scd
    VERBATIM)
  add_custom_target(${name}_manual_page ALL DEPENDS ${_page}.gz)
  install(FILES ${_page}.gz DESTINATION share/man/man${section} COMPONENT ${component})
endfunction()
quillmeter_manual_page(quillmeter 1 quillmeter)
quillmeter_manual_page(quillmeter-server 1 server)

# Debian's documentation of each package: its copyright, its changelog and the lintian tags
# it keeps, each with its reason.
set(QUILLMETER_MAINTAINER "Quillmeter developers <dev@quillmeter.invalid>" CACHE STRING
    "The packages' maintainer")
string(TIMESTAMP _changed "%a, %d %b %Y %H:%M:%S +0000" UTC)
function(quillmeter_package_docs package component)
  set(_docs ${_staging}/docs/${package})
  file(MAKE_DIRECTORY ${_docs})
  file(WRITE ${_docs}/changelog.Debian
       "${package} (${QUILLMETER_VERSION}-${QUILLMETER_BUILD}) unstable; urgency=medium\n\n"
       "  * Quillmeter ${QUILLMETER_VERSION}, build ${QUILLMETER_BUILD}.\n\n"
       " -- ${QUILLMETER_MAINTAINER}  ${_changed}\n")
  if(GZIP)
    add_custom_command(
      OUTPUT ${_docs}/changelog.Debian.gz
      COMMAND sh -c "\"$0\" -9nc \"$1\" > \"$2\"" ${GZIP} ${_docs}/changelog.Debian
              ${_docs}/changelog.Debian.gz
      DEPENDS ${_docs}/changelog.Debian
      VERBATIM)
    add_custom_target(${package}_changelog ALL DEPENDS ${_docs}/changelog.Debian.gz)
    install(FILES ${_docs}/changelog.Debian.gz DESTINATION share/doc/${package}
            COMPONENT ${component})
  endif()
  install(FILES ${CMAKE_SOURCE_DIR}/resources/copyright DESTINATION share/doc/${package}
          COMPONENT ${component})
  install(FILES ${CMAKE_SOURCE_DIR}/resources/${package}.lintian-overrides
          DESTINATION share/lintian/overrides RENAME ${package} COMPONENT ${component})
endfunction()
quillmeter_package_docs(quillmeter quillmeter)
quillmeter_package_docs(quillmeter-server server)

# The installed program resolves its symbols at start and keeps its relocations read-only.
target_link_options(quillmeter PRIVATE -Wl,-z,relro -Wl,-z,now)
if(TARGET quillmeter_desktop)
  target_link_options(quillmeter_desktop PRIVATE -Wl,-z,relro -Wl,-z,now)
endif()
target_link_options(quillmeter-server PRIVATE -Wl,-z,relro -Wl,-z,now)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quillmeter)
set(CPACK_PACKAGE_VERSION ${QUILLMETER_VERSION})
set(CPACK_PACKAGE_CONTACT "${QUILLMETER_MAINTAINER}")
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES TRUE)
set(CPACK_COMPONENTS_ALL quillmeter server)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${QUILLMETER_BUILD})
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${QUILLMETER_PUBLISH_URL}")
# Files and folders as Debian expects them, whatever the build machine's umask.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_DEBIAN_QUILLMETER_PACKAGE_NAME quillmeter)
# The dependencies come from dpkg-shlibdeps. libarchive, which the program loads only to unpack
# an update, needs none: a packaged install takes its updates from the package manager.
# xdg-open opens GitHub's sign-in page and the data folder from the desktop.
set(CPACK_DEBIAN_QUILLMETER_PACKAGE_RECOMMENDS "xdg-utils")
set(CPACK_DEBIAN_QUILLMETER_PACKAGE_SUGGESTS "bash-completion")
# The synopsis, then the extended description (CPack indents its lines and writes an empty
# one as " .").
set(CPACK_COMPONENT_QUILLMETER_DESCRIPTION
    "signed counts of the tokens AI coding agents use
Quillmeter counts the tokens that Claude Code and Codex consume and signs
every count with this computer's attestation key the moment it is seen. It
sits between each agent and its API as a local proxy and relay and never
stores prompts or replies. The signed daily totals per model can be
published to a public page and checked offline with `quillmeter verify`.

It runs in the desktop's tray, or headless as a systemd user service.")
set(CPACK_DEBIAN_QUILLMETER_DESCRIPTION "${CPACK_COMPONENT_QUILLMETER_DESCRIPTION}")

set(CPACK_DEBIAN_SERVER_PACKAGE_NAME quillmeter-server)
set(CPACK_DEBIAN_SERVER_PACKAGE_SECTION web)
# The pages' PostgreSQL server, when one is used, may be on another machine.
set(CPACK_DEBIAN_SERVER_PACKAGE_SUGGESTS "postgresql")
set(CPACK_COMPONENT_SERVER_DESCRIPTION
    "publishing server for Quillmeter's signed token counts
quillmeter-server receives the daily summaries that Quillmeter publishes,
checks their device attestation and signatures and that the publishing
GitHub account owns the device key, keeps them in SQLite or PostgreSQL, and
serves each account's page, its published summaries and a badge.

It speaks plain HTTP behind a reverse proxy that ends TLS, and comes with a
sandboxed systemd unit that is not enabled on install.")
set(CPACK_DEBIAN_SERVER_DESCRIPTION "${CPACK_COMPONENT_SERVER_DESCRIPTION}")

include(CPack)
