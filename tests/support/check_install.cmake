# Run as `cmake -DBUILD=<build dir> -DWORK=<empty dir> -P check_install.cmake`: installs the build
# below two prefixes and checks that each unit starts the binary installed with it.
foreach(prefix /usr /usr/local)
  file(REMOVE_RECURSE ${WORK})
  # DESTDIR keeps the install inside WORK; ExecStart names the path on the target system.
  execute_process(COMMAND ${CMAKE_COMMAND} -E env DESTDIR=${WORK}
                          ${CMAKE_COMMAND} --install ${BUILD} --prefix ${prefix}
                  RESULT_VARIABLE rc OUTPUT_QUIET)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cmake --install --prefix ${prefix} failed: ${rc}")
  endif()
  set(unit ${WORK}${prefix}/lib/systemd/system/zerun-server.service)
  if(NOT EXISTS ${unit})
    message(FATAL_ERROR "no unit at ${unit}")
  endif()
  if(NOT EXISTS ${WORK}${prefix}/bin/zerun-server)
    message(FATAL_ERROR "no binary at ${WORK}${prefix}/bin/zerun-server")
  endif()
  file(STRINGS ${unit} exec REGEX "^ExecStart=")
  if(NOT exec STREQUAL "ExecStart=${prefix}/bin/zerun-server service")
    message(FATAL_ERROR "prefix ${prefix}: unit says '${exec}'")
  endif()
  file(STRINGS ${unit} placeholders REGEX "@")
  if(placeholders)
    message(FATAL_ERROR "prefix ${prefix}: unfilled placeholder: ${placeholders}")
  endif()
endforeach()
file(REMOVE_RECURSE ${WORK})
message(STATUS "Installed units start the installed binary")
