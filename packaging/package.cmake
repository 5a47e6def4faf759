# The Debian package: quarld, quarl-collector and (when it is built)
# quarl-report under /opt/quarlane/monivue/{bin,config}, links on PATH,
# the two systemd units with their environment files, the man pages and the
# retention rule. Built with `cmake --build BUILD --target package` (CPack's
# DEB generator); nothing here is installed by a plain `cmake --install`,
# whose prefix may be any root.

set(QUARL_PACKAGE_ROOT /opt/quarlane/monivue)
set(QUARL_PACKAGING_DIR ${CMAKE_CURRENT_LIST_DIR})

# The package's version is the daemon's own: the project's VERSION.
set(QUARL_PACKAGE_VERSION ${PROJECT_VERSION})

# Everything below belongs to the component "deb", which only the package
# installs (EXCLUDE_FROM_ALL keeps it out of `cmake --install`).
set(_deb COMPONENT deb EXCLUDE_FROM_ALL)
set(_read PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
set(_dir DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                               WORLD_READ WORLD_EXECUTE)

# config/ stays root's and not writable by others: quarld refuses a
# notification command file that others could have changed.
install(DIRECTORY DESTINATION config ${_dir} ${_deb})
# logs/ is not shipped: postinst makes it, the daemon's user's, so that dpkg
# never owns a directory that holds the daemon's files.
install(FILES ${QUARL_PACKAGING_DIR}/notification_command DESTINATION config ${_read} ${_deb})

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
install(FILES ${QUARL_PACKAGING_DIR}/tmpfiles/quarld-retention.conf DESTINATION /etc/tmpfiles.d ${_read} ${_deb})
install(FILES ${QUARL_PACKAGING_DIR}/prometheus/quarl.rules.yml DESTINATION /usr/share/quarld ${_read} ${_deb})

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
set(CPACK_PACKAGE_VERSION ${QUARL_PACKAGE_VERSION})
set(CPACK_PACKAGE_CONTACT "Quarlane operations <ops@quarlane.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "monitoring daemon for Linux servers, with its collection server")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "quarld measures CPU, memory, disk I/O and network traffic into daily log\nfiles, notifies when thresholds are exceeded and uploads finished days over\nTLS to quarl-collector, which this package also contains.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# adduser makes the service users; deb-systemd-helper comes with init-system-helpers.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, init-system-helpers")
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
# The programs and config/ (the component of every plain install() rule) and
# the package's own files; not the plain installation's logs/ (component tree).
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};quarld;Unspecified;/;${CMAKE_BINARY_DIR};quarld;deb;/")
set(CPACK_STRIP_FILES ON)
# The root and its parents are made by preinst, not owned by the package.
set(CPACK_POST_BUILD_SCRIPTS ${QUARL_PACKAGING_DIR}/unowned-root.cmake)
include(CPack)
