# The Debian package: quarld, quarl-collector and (when it is built)
# quarl-report under /opt/quarlane/monivue/{bin,config}, links on PATH,
# the two systemd units with their environment files, the man pages and the
# retention rule. Built with `cmake --build BUILD --target package` (CPack's
# DEB generator); nothing here is installed by a plain `cmake --install`,
# whose prefix may be any root.

set(QUARL_PACKAGE_ROOT /opt/quarlane/monivue)
set(QUARL_PACKAGING_DIR ${CMAKE_CURRENT_LIST_DIR})

# The package's version is the daemon's own (the project's VERSION) with a
# Debian revision: the package is made from the source tree, not native to
# Debian, so its changelog is changelog.Debian.gz.
set(QUARL_PACKAGE_REVISION 1)

# Everything below belongs to the component "deb", which only the package
# installs (EXCLUDE_FROM_ALL keeps it out of `cmake --install`).
set(_deb COMPONENT deb EXCLUDE_FROM_ALL)
set(_read PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# Neither config/ nor logs/ is shipped: postinst makes them (config/ root's,
# logs/ the daemon's user's), so that dpkg never owns a directory that holds
# the operator's or the daemon's files, and never warns of one it cannot
# remove.
# The notification command's template: postinst copies it to
# config/notification_command only when that is missing, so that the
# operator's file is never a conffile outside /etc, nor a link (which quarld
# refuses), and an upgrade never touches it (docs/operating.md, Upgrades).
install(FILES ${QUARL_PACKAGING_DIR}/notification_command DESTINATION /usr/share/quarld ${_read} ${_deb})
# The check of QUARLD_OPTIONS that quarld.service runs before quarld.
install(PROGRAMS ${QUARL_PACKAGING_DIR}/check-options DESTINATION /usr/libexec/quarld ${_deb})

# The package is the installed service's fast path: it is never made without
# the BPF programs (the package's build stops here instead).
if(NOT QUARLD_BPF)
  install(CODE "message(FATAL_ERROR \"the package is built with the BPF programs only: configure with -DQUARLD_BPF=ON (${_bpf_missing_text})\")"
          ${_deb})
endif()

set(_links ${CMAKE_BINARY_DIR}/packaging/links)
file(MAKE_DIRECTORY ${_links})
file(CREATE_LINK ${QUARL_PACKAGE_ROOT}/bin/quarld ${_links}/quarld SYMBOLIC)
file(CREATE_LINK ${QUARL_PACKAGE_ROOT}/bin/quarl-collector ${_links}/quarl-collector SYMBOLIC)
install(FILES ${_links}/quarld ${_links}/quarl-collector DESTINATION /usr/sbin ${_deb})

install(FILES ${QUARL_PACKAGING_DIR}/systemd/quarld.service ${QUARL_PACKAGING_DIR}/systemd/quarl-collector.service
        DESTINATION /lib/systemd/system ${_read} ${_deb})
install(FILES ${QUARL_PACKAGING_DIR}/default/quarld ${QUARL_PACKAGING_DIR}/default/quarl-collector
        DESTINATION /etc/default ${_read} ${_deb})
# The retention rule where Debian keeps a package's rules; an administrator's
# copy of the same name in /etc/tmpfiles.d/ replaces it.
install(FILES ${QUARL_PACKAGING_DIR}/tmpfiles/quarld-retention.conf DESTINATION /usr/lib/tmpfiles.d ${_read} ${_deb})
# The alerting rules for Prometheus (docs/collector.md).
install(FILES ${QUARL_PACKAGING_DIR}/prometheus/quarl.rules.yml DESTINATION /usr/share/quarld ${_read} ${_deb})

# Debian's documentation files: the machine-readable copyright, the
# changelog made from the version, and the lintian overrides, each with its
# reason (docs/operating.md, The package and lintian).
set(QUARL_PACKAGE_MAINTAINER "Quarlane operations <ops@quarlane.invalid>")
# The date of the changelog's entry: SOURCE_DATE_EPOCH when it is set (a
# reproducible build), the time of the configure otherwise.
string(TIMESTAMP QUARL_PACKAGE_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(QUARL_PACKAGE_VERSION ${PROJECT_VERSION}-${QUARL_PACKAGE_REVISION})
configure_file(${QUARL_PACKAGING_DIR}/doc/changelog.in ${CMAKE_BINARY_DIR}/packaging/changelog.Debian @ONLY)
set(_changelog ${CMAKE_BINARY_DIR}/packaging/changelog.Debian.gz)
add_custom_command(OUTPUT ${_changelog}
  COMMAND sh -c "gzip -9nc \"$1\" > \"$2\"" sh ${CMAKE_BINARY_DIR}/packaging/changelog.Debian ${_changelog}
  DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog.Debian VERBATIM)
add_custom_target(quarl_changelog ALL DEPENDS ${_changelog})
install(FILES ${QUARL_PACKAGING_DIR}/doc/copyright ${_changelog} DESTINATION /usr/share/doc/quarld ${_read} ${_deb})
install(FILES ${QUARL_PACKAGING_DIR}/doc/lintian-overrides DESTINATION /usr/share/lintian/overrides
        RENAME quarld ${_read} ${_deb})

# Man pages, compressed as Debian keeps them.
set(_man_pages quarld.8 quarl-collector.8)
if(TARGET quarl-report)
  list(APPEND _man_pages quarl-report.1)
  file(CREATE_LINK ${QUARL_PACKAGE_ROOT}/bin/quarl-report ${_links}/quarl-report SYMBOLIC)
  install(FILES ${_links}/quarl-report DESTINATION /usr/bin ${_deb})
endif()
set(_man_outputs)
foreach(_page ${_man_pages})
  string(REGEX REPLACE ".*\\.([0-9])$" "\\1" _section ${_page})
  set(_gz ${CMAKE_BINARY_DIR}/packaging/man/${_page}.gz)
  add_custom_command(OUTPUT ${_gz}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/packaging/man
    COMMAND sh -c "gzip -9nc \"$1\" > \"$2\"" sh ${QUARL_PACKAGING_DIR}/man/${_page} ${_gz}
    DEPENDS ${QUARL_PACKAGING_DIR}/man/${_page} VERBATIM)
  list(APPEND _man_outputs ${_gz})
  install(FILES ${_gz} DESTINATION /usr/share/man/man${_section} ${_read} ${_deb})
endforeach()
add_custom_target(quarl_man_pages ALL DEPENDS ${_man_outputs})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quarld)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${QUARL_PACKAGE_REVISION})
set(CPACK_PACKAGE_CONTACT ${QUARL_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "monitoring daemon for Linux servers, with its collection server")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "quarld measures CPU, memory, disk I/O and network traffic into daily log\nfiles, notifies when thresholds are exceeded and uploads finished days over\nTLS to quarl-collector, which this package also contains.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The build tree, whichever directory cpack runs in; the debug symbols'
# package goes there too.
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR})
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# adduser makes the service users; deb-systemd-helper and deb-systemd-invoke
# come with init-system-helpers (the version whose restart and update-state
# the maintainer scripts use, as debhelper asks for it).
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, init-system-helpers (>= 1.54~)")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${QUARL_PACKAGING_DIR}/debian/conffiles ${QUARL_PACKAGING_DIR}/debian/preinst
  ${QUARL_PACKAGING_DIR}/debian/postinst ${QUARL_PACKAGING_DIR}/debian/prerm ${QUARL_PACKAGING_DIR}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Relative destinations (bin, config) land under the root; the absolute
# ones (/etc, /lib/systemd, /usr) where they say, inside the staging tree.
set(CPACK_PACKAGING_INSTALL_PREFIX ${QUARL_PACKAGE_ROOT})
set(CPACK_SET_DESTDIR ON)
# Directories the package makes are 0755 whatever the builder's umask.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                                WORLD_READ WORLD_EXECUTE)
# The programs (the component of every plain install() rule) and the
# package's own files; not the plain installation's config/ and logs/
# (component tree).
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};quarld;Unspecified;/;${CMAKE_BINARY_DIR};quarld;deb;/")
# Stripped programs; their debug symbols go to the package quarld-dbgsym
# (quarld-dbgsym_VERSION_ARCH.ddeb, /usr/lib/debug/.build-id/), as Debian's
# own builds make them: packaging/debug-symbols.cmake, after the package.
set(CPACK_STRIP_FILES OFF)
# The root and its parents are made by preinst, not owned by the package.
set(CPACK_POST_BUILD_SCRIPTS ${QUARL_PACKAGING_DIR}/debug-symbols.cmake ${QUARL_PACKAGING_DIR}/unowned-root.cmake)
set(CPACK_QUARL_OBJCOPY ${CMAKE_OBJCOPY})
set(CPACK_QUARL_STRIP ${CMAKE_STRIP})
set(CPACK_QUARL_READELF ${CMAKE_READELF})
include(CPack)
