# Run by CPack after it made the .deb (CPACK_POST_BUILD_SCRIPTS, before
# unowned-root.cmake): strips the programs in the package's data archive as
# Debian's own builds do (dh_strip: no .comment, no .note, a debug link) and
# puts their debug symbols, compressed, in a package of their own beside it,
# quarld-dbgsym_VERSION_ARCH.ddeb, under /usr/lib/debug/.build-id/XX/REST.debug,
# where gdb and debuginfod find them by the programs' build ids. The .deb's
# md5sums and Installed-Size are made again for the stripped files.
#
# The data archive is a gzip-compressed tar and the control archive too (as
# CPack makes them); the .deb is an ar archive of debian-binary,
# control.tar.gz and data.tar.gz, in that order. CPACK_QUARL_OBJCOPY,
# CPACK_QUARL_STRIP and CPACK_QUARL_READELF name the tools (package.cmake).

function(quarl_run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE _status OUTPUT_VARIABLE _out ERROR_VARIABLE _err)
  if(_status)
    string(REPLACE ";" " " _command "${ARGN}")
    message(FATAL_ERROR "debug-symbols: ${_command}: ${_status} ${_err}")
  endif()
  set(quarl_output "${_out}" PARENT_SCOPE)
endfunction()

foreach(_deb ${CPACK_PACKAGE_FILES})
  if(NOT _deb MATCHES "\\.deb$")
    continue()
  endif()
  get_filename_component(_dir ${_deb} DIRECTORY)
  set(_work ${_dir}/debug-symbols)
  file(REMOVE_RECURSE ${_work})
  file(MAKE_DIRECTORY ${_work}/data ${_work}/control ${_work}/dbgsym/DEBIAN)
  quarl_run(ar x ${_deb} WORKING_DIRECTORY ${_work})
  quarl_run(tar -xzpf ../data.tar.gz --same-owner WORKING_DIRECTORY ${_work}/data)
  quarl_run(tar -xzf ../control.tar.gz WORKING_DIRECTORY ${_work}/control)
  file(READ ${_work}/control/control _control)
  string(REGEX MATCH "\nVersion: ([^\n]*)" _ "\n${_control}")
  set(_version ${CMAKE_MATCH_1})
  string(REGEX MATCH "\nArchitecture: ([^\n]*)" _ "\n${_control}")
  set(_arch ${CMAKE_MATCH_1})
  string(REGEX MATCH "\nMaintainer: ([^\n]*)" _ "\n${_control}")
  set(_maintainer ${CMAKE_MATCH_1})

  # The programs: every ELF file of the data archive.
  file(GLOB_RECURSE _files LIST_DIRECTORIES false RELATIVE ${_work}/data ${_work}/data/*)
  set(_ids)
  foreach(_file ${_files})
    if(IS_SYMLINK ${_work}/data/${_file})
      continue()
    endif()
    file(READ ${_work}/data/${_file} _magic LIMIT 4 HEX)
    if(NOT _magic STREQUAL "7f454c46")
      continue()
    endif()
    set(_path ${_work}/data/${_file})
    quarl_run(${CPACK_QUARL_READELF} -n ${_path})
    string(REGEX MATCH "Build ID: ([0-9a-f]+)" _ "${quarl_output}")
    set(_id ${CMAKE_MATCH_1})
    if(NOT _id)
      message(FATAL_ERROR "debug-symbols: ${_file} has no build id")
    endif()
    string(SUBSTRING ${_id} 0 2 _head)
    string(SUBSTRING ${_id} 2 -1 _rest)
    set(_debug_dir ${_work}/dbgsym/usr/lib/debug/.build-id/${_head})
    file(MAKE_DIRECTORY ${_debug_dir})
    quarl_run(${CPACK_QUARL_OBJCOPY} --only-keep-debug --compress-debug-sections ${_path} ${_debug_dir}/${_rest}.debug)
    file(CHMOD ${_debug_dir}/${_rest}.debug PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    quarl_run(${CPACK_QUARL_STRIP} --remove-section=.comment --remove-section=.note ${_path})
    quarl_run(${CPACK_QUARL_OBJCOPY} --add-gnu-debuglink=${_debug_dir}/${_rest}.debug ${_path})
    list(APPEND _ids ${_id})
  endforeach()
  if(NOT _ids)
    message(FATAL_ERROR "debug-symbols: no program in ${_deb}")
  endif()

  # The .deb again, with the stripped programs: md5sums and Installed-Size
  # (KiB, each file rounded up, as dpkg-gencontrol counts) made anew.
  # md5sums lists the files CPack listed (not the conffiles).
  file(STRINGS ${_work}/control/md5sums _listed)
  set(_md5sums "")
  foreach(_line ${_listed})
    string(REGEX REPLACE "^[0-9a-f]+  " "" _name "${_line}")
    file(MD5 ${_work}/data/${_name} _sum)
    string(APPEND _md5sums "${_sum}  ${_name}\n")
  endforeach()
  set(_kib 0)
  foreach(_file ${_files})
    if(IS_SYMLINK ${_work}/data/${_file})
      math(EXPR _kib "${_kib} + 1")
      continue()
    endif()
    file(SIZE ${_work}/data/${_file} _size)
    math(EXPR _kib "${_kib} + (${_size} + 1023) / 1024")
  endforeach()
  file(WRITE ${_work}/control/md5sums "${_md5sums}")
  string(REGEX REPLACE "\nInstalled-Size: [0-9]+" "\nInstalled-Size: ${_kib}" _control "\n${_control}")
  string(SUBSTRING "${_control}" 1 -1 _control)
  file(WRITE ${_work}/control/control "${_control}")
  quarl_run(tar -tzf control.tar.gz WORKING_DIRECTORY ${_work})
  string(REPLACE "\n" ";" _members "${quarl_output}")
  list(REMOVE_ITEM _members "")
  quarl_run(tar --owner=root:0 --group=root:0 --format=gnu --no-recursion -czf ../control.tar.gz ${_members}
            WORKING_DIRECTORY ${_work}/control)
  quarl_run(tar -tzf data.tar.gz WORKING_DIRECTORY ${_work})
  string(REPLACE "\n" ";" _members "${quarl_output}")
  list(REMOVE_ITEM _members "")
  list(JOIN _members "\n" _list)
  file(WRITE ${_work}/members "${_list}\n")
  quarl_run(tar --no-recursion --owner=root:0 --group=root:0 --format=gnu -czf ../data.tar.gz -T ../members
            WORKING_DIRECTORY ${_work}/data)
  file(REMOVE ${_deb})
  quarl_run(ar rc ${_deb} debian-binary control.tar.gz data.tar.gz WORKING_DIRECTORY ${_work})

  # The debug symbols' package, as Debian's builds name and describe it.
  list(JOIN _ids " " _build_ids)
  file(GLOB_RECURSE _debug_files ${_work}/dbgsym/usr/*)
  set(_kib 0)
  foreach(_file ${_debug_files})
    file(SIZE ${_file} _size)
    math(EXPR _kib "${_kib} + (${_size} + 1023) / 1024")
  endforeach()
  file(MAKE_DIRECTORY ${_work}/dbgsym/usr/share/doc)
  file(CREATE_LINK quarld ${_work}/dbgsym/usr/share/doc/quarld-dbgsym SYMBOLIC)
  file(WRITE ${_work}/dbgsym/DEBIAN/control
"Package: quarld-dbgsym
Source: quarld
Version: ${_version}
Auto-Built-Package: debug-symbols
Architecture: ${_arch}
Maintainer: ${_maintainer}
Installed-Size: ${_kib}
Depends: quarld (= ${_version})
Section: debug
Priority: optional
Description: debug symbols for quarld
Build-Ids: ${_build_ids}
")
  # Beside the .deb where CPack puts it (CPack moves only the .deb there).
  get_filename_component(_name ${_deb} NAME)
  string(REGEX REPLACE "^quarld_(.*)\\.deb$" "quarld-dbgsym_\\1.ddeb" _name ${_name})
  # gzip: the debug files are compressed already (--compress-debug-sections),
  # so xz would spend seconds of every package build for nothing.
  quarl_run(dpkg-deb --root-owner-group -Zgzip -b ${_work}/dbgsym ${CPACK_PACKAGE_DIRECTORY}/${_name})
  file(REMOVE_RECURSE ${_work})
endforeach()
