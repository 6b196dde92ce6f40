# Installation layout and the Debian package of the agent.
#
#   cmake --install build --prefix <p>     <p>/bin/agent, <p>/etc/cfg.json,
#                                          <p>/lib/systemd/system/agent.service,
#                                          <p>/var/log/agent, <p>/var/lib/agent
#   cd build && cpack -G DEB               agent_<version>_<arch>.deb: /opt/agent/bin/agent,
#                                          /opt/agent/etc/cfg.json (conffile),
#                                          /lib/systemd/system/agent.service,
#                                          /var/log/agent, /var/lib/agent
#
# The agent reads <prefix>/etc/cfg.json by default, so the binary and its
# configuration stay together under one prefix; logs and state go to the usual
# places under var. Only the agent is installed: no tests, no agent-sink.
#
# Components: "agent" (the binary, in both), "layout" (configuration, unit and
# directories of a prefix installation) and "deb_layout" (the same for the
# package; installed only by cpack).

set(AGENT_PACKAGE_PREFIX "/opt/agent" CACHE PATH "Installation prefix inside the Debian package")
set(AGENT_PACKAGE_MAINTAINER "agent maintainers <agent-maintainers@example.com>"
    CACHE STRING "Maintainer field of the Debian package")

install(TARGETS agent RUNTIME DESTINATION bin COMPONENT agent)

# Configuration, unit and directories, written at install time when the prefix is known.
function(agent_install_layout component var_root unit_dir)
  set(work_dir "${CMAKE_BINARY_DIR}/packaging/${component}")
  install(CODE "
    set(AGENT_SOURCE_DIR \"${PROJECT_SOURCE_DIR}\")
    set(AGENT_WORK_DIR \"${work_dir}\")
    set(AGENT_VAR_ROOT \"${var_root}\")
    set(AGENT_UNIT_DIR \"${unit_dir}\")
    include(\"${PROJECT_SOURCE_DIR}/packaging/install_layout.cmake\")"
    COMPONENT ${component} ${ARGN})
endfunction()

agent_install_layout(layout "\${CMAKE_INSTALL_PREFIX}" "lib/systemd/system")
agent_install_layout(deb_layout "" "/lib/systemd/system" EXCLUDE_FROM_ALL)
# The package drops the debug information but keeps the symbol table, which
# google-pprof and the crash reports need.
install(CODE "execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --strip-debug
                              \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/agent\" COMMAND_ERROR_IS_FATAL ANY)"
        COMPONENT deb_layout EXCLUDE_FROM_ALL)

configure_file(${PROJECT_SOURCE_DIR}/packaging/conffiles.in ${CMAKE_BINARY_DIR}/packaging/conffiles @ONLY)

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "agent")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "${AGENT_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "host-monitoring daemon")
set(CPACK_PACKAGE_DESCRIPTION
    "Samples the host's CPU, memory, disks, network and processes, runs plugin scripts \
assigned by a central heartbeat service, watches the system log for kernel messages, \
accepts samples from local programs over HTTP and delivers everything over gRPC to a \
central transfer service, with an on-disk resend store. Central services are found \
through ZooKeeper; CPU and memory use are capped by a cgroup of its own.")
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX "${AGENT_PACKAGE_PREFIX}")
set(CPACK_PACKAGING_INSTALL_PREFIX "${AGENT_PACKAGE_PREFIX}")
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};agent;agent;/" "${CMAKE_BINARY_DIR};agent;deb_layout;/")
set(CPACK_STRIP_FILES OFF)  # see the --strip-debug step above

set(CPACK_DEBIAN_PACKAGE_NAME "agent")
set(CPACK_DEBIAN_FILE_NAME "DEB-DEFAULT")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${AGENT_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION "admin")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${CMAKE_BINARY_DIR}/packaging/conffiles"
    "${PROJECT_SOURCE_DIR}/packaging/postinst"
    "${PROJECT_SOURCE_DIR}/packaging/prerm")

include(CPack)
