# Run by CPack after it made the .deb (CPACK_POST_BUILD_SCRIPTS): takes the
# entries of the installation root and of its parents (./opt/,
# ./opt/quarlane/, ./opt/quarlane/monivue/) out of the package's data
# archive, so that dpkg does not own those directories; preinst makes them
# before the files are unpacked into them. dpkg removes the directories it
# owns on purge and warns about each one that is not empty, and the root
# holds logs/ (made by postinst, kept on purge). postrm purge removes the root
# and /opt/quarlane when they are empty.
#
# The data archive is a gzip-compressed tar (CPack's default for DEB) of
# files and directories that are all root's (as CPack makes them); the
# .deb is an ar archive of debian-binary, control.tar.gz and data.tar.gz, in
# that order.

set(_unowned ./opt/ ./opt/quarlane/ ./opt/quarlane/monivue/)
foreach(_deb ${CPACK_PACKAGE_FILES})
  if(NOT _deb MATCHES "\\.deb$")
    continue()
  endif()
  get_filename_component(_work ${_deb} DIRECTORY)
  set(_work ${_work}/unowned-root)
  file(REMOVE_RECURSE ${_work})
  file(MAKE_DIRECTORY ${_work})
  execute_process(COMMAND ar x ${_deb} WORKING_DIRECTORY ${_work} RESULT_VARIABLE _failed)
  if(NOT _failed AND NOT EXISTS ${_work}/data.tar.gz)
    set(_failed "no data.tar.gz")
  endif()
  if(NOT _failed)
    execute_process(COMMAND gzip -d data.tar.gz WORKING_DIRECTORY ${_work} RESULT_VARIABLE _failed)
  endif()
  # Unpacked and packed again from its own list without the three (tar's
  # --delete is not safe on every archive format).
  if(NOT _failed)
    file(MAKE_DIRECTORY ${_work}/data)
    execute_process(COMMAND tar -xpf ../data.tar --same-owner WORKING_DIRECTORY ${_work}/data RESULT_VARIABLE _failed)
  endif()
  if(NOT _failed)
    execute_process(COMMAND tar -tf data.tar WORKING_DIRECTORY ${_work} OUTPUT_VARIABLE _members RESULT_VARIABLE _failed)
  endif()
  if(NOT _failed)
    string(REPLACE "\n" ";" _members "${_members}")
    list(REMOVE_ITEM _members ${_unowned} "")
    list(JOIN _members "\n" _members)
    file(WRITE ${_work}/members "${_members}\n")
    execute_process(COMMAND tar --no-recursion --owner=root:0 --group=root:0 --format=gnu -cf ../data.tar
                            -T ../members
                    WORKING_DIRECTORY ${_work}/data RESULT_VARIABLE _failed)
  endif()
  if(NOT _failed)
    execute_process(COMMAND gzip -9n data.tar WORKING_DIRECTORY ${_work} RESULT_VARIABLE _failed)
  endif()
  if(NOT _failed)
    file(REMOVE ${_deb})
    execute_process(COMMAND ar rc ${_deb} debian-binary control.tar.gz data.tar.gz WORKING_DIRECTORY ${_work}
                    RESULT_VARIABLE _failed)
  endif()
  if(_failed)
    message(FATAL_ERROR "unowned-root: could not take the root's directories out of ${_deb}: ${_failed}")
  endif()
  file(REMOVE_RECURSE ${_work})
endforeach()
