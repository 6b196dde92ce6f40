# Install-time part of the layout: writes <prefix>/etc/cfg.json (from
# etc/cfg.example.json, with its relative directories made absolute), the systemd
# unit with the installed paths, and the empty log and state directories.
#
# Run by the install rules of cmake/Packaging.cmake, with:
#   AGENT_SOURCE_DIR     the source tree
#   AGENT_WORK_DIR       a scratch directory of the build tree
#   AGENT_VAR_ROOT       root of var/log/agent and var/lib/agent: "" for the
#                        package (/var/...), the install prefix otherwise
#   AGENT_UNIT_DIR       where agent.service goes: absolute, or relative to the prefix
# CMAKE_INSTALL_PREFIX is the prefix of this installation; file(INSTALL) adds DESTDIR.

set(prefix "${CMAKE_INSTALL_PREFIX}")
set(AGENT_LOG_DIR "${AGENT_VAR_ROOT}/var/log/agent")
set(AGENT_STATE_DIR "${AGENT_VAR_ROOT}/var/lib/agent")
set(AGENT_INSTALLED_BINARY "${prefix}/bin/agent")
set(AGENT_INSTALLED_CONFIG "${prefix}/etc/cfg.json")
if(IS_ABSOLUTE "${AGENT_UNIT_DIR}")
  set(unit_dir "${AGENT_UNIT_DIR}")
else()
  set(unit_dir "${prefix}/${AGENT_UNIT_DIR}")
endif()

# Replaces one quoted directory of the example; the example must still hold it.
function(agent_replace_dir text_var from to)
  string(FIND "${${text_var}}" "\"${from}\"" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "etc/cfg.example.json no longer holds \"${from}\": update packaging/install_layout.cmake")
  endif()
  string(REPLACE "\"${from}\"" "\"${to}\"" replaced "${${text_var}}")
  set(${text_var} "${replaced}" PARENT_SCOPE)
endfunction()

file(READ "${AGENT_SOURCE_DIR}/etc/cfg.example.json" config)
agent_replace_dir(config "./log" "${AGENT_LOG_DIR}")
# The agent joins plugin.dir and the script name without a separator: keep the "/".
agent_replace_dir(config "./plugin/" "${AGENT_STATE_DIR}/plugin/")
agent_replace_dir(config "./data/resend" "${AGENT_STATE_DIR}/resend")
agent_replace_dir(config "./data/resend_gray" "${AGENT_STATE_DIR}/resend_gray")

file(MAKE_DIRECTORY "${AGENT_WORK_DIR}")
file(WRITE "${AGENT_WORK_DIR}/cfg.json" "${config}")
configure_file("${AGENT_SOURCE_DIR}/packaging/agent.service.in" "${AGENT_WORK_DIR}/agent.service" @ONLY)

file(INSTALL DESTINATION "${prefix}/etc" TYPE FILE PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ
     FILES "${AGENT_WORK_DIR}/cfg.json")
file(INSTALL DESTINATION "${unit_dir}" TYPE FILE PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
     FILES "${AGENT_WORK_DIR}/agent.service")
# Empty directories; file(INSTALL) does not create those, so DESTDIR is added here.
foreach(dir "${AGENT_LOG_DIR}" "${AGENT_STATE_DIR}" "${AGENT_STATE_DIR}/plugin")
  message(STATUS "Installing: $ENV{DESTDIR}${dir}/")
  file(MAKE_DIRECTORY "$ENV{DESTDIR}${dir}")
endforeach()
