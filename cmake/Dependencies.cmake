# Every dependency comes from a Debian package installed by scripts/setup.
#
# With AGENT_STATIC_DEPS (the default) gRPC, protobuf, abseil, RE2, PCRE2, ZooKeeper and libuuid are
# linked from Debian's static archives: only the code the agent calls is loaded, and no page of theirs
# is dirtied by relocations at start-up. OpenSSL, zlib, the profiler, fmt and prometheus-cpp stay
# shared; gRPC's TLS and the agent's HTTP client run on that shared OpenSSL.
option(AGENT_STATIC_DEPS "Link gRPC, protobuf, abseil, RE2, PCRE2, ZooKeeper and libuuid statically" ON)
find_package(Threads REQUIRED)
find_package(Protobuf REQUIRED)
find_package(ZLIB REQUIRED)
find_package(gRPC CONFIG REQUIRED)
find_package(absl CONFIG REQUIRED)
find_package(nlohmann_json CONFIG REQUIRED)
find_package(fmt CONFIG REQUIRED)
find_package(prometheus-cpp CONFIG REQUIRED COMPONENTS core)
find_package(OpenSSL REQUIRED)
find_package(Boost 1.74 REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)
find_library(ZOOKEEPER_MT_LIB zookeeper_mt REQUIRED)

# The archive of each library NAME, or the library itself for the system's own (libc's parts,
# libatomic) and zlib, which OpenSSL and the profiler's users load shared anyway.
function(agent_archives out)
  set(archives)
  foreach(name IN LISTS ARGN)
    if(name MATCHES "^(z|atomic|rt|dl|m|pthread)$")
      list(APPEND archives ${name})
      continue()
    endif()
    find_library(AGENT_ARCHIVE_${name} NAMES lib${name}.a NO_CACHE REQUIRED)
    list(APPEND archives ${AGENT_ARCHIVE_${name}})
  endforeach()
  set(${out} ${archives} PARENT_SCOPE)
endfunction()

# grpc_stack: gRPC's C++ API with protobuf, abseil and RE2, which it is built on. One target for
# all four, because the archives refer to one another and are linked as one group.
add_library(grpc_stack INTERFACE)
add_library(pcre2 INTERFACE)
add_library(uuid INTERFACE)
if(AGENT_STATIC_DEPS)
  pkg_check_modules(GRPC_STACK REQUIRED grpc++ protobuf re2 absl_statusor absl_strings)
  list(APPEND GRPC_STACK_STATIC_LIBRARIES upb address_sorting cares)
  # OpenSSL stays shared: one copy in the process, for gRPC and the HTTP client alike.
  list(REMOVE_ITEM GRPC_STACK_STATIC_LIBRARIES ssl crypto)
  list(REMOVE_DUPLICATES GRPC_STACK_STATIC_LIBRARIES)
  agent_archives(grpc_archives ${GRPC_STACK_STATIC_LIBRARIES})
  list(FILTER grpc_archives INCLUDE REGEX "/")
  list(JOIN grpc_archives "," grpc_group)
  target_link_libraries(grpc_stack INTERFACE "$<LINK_GROUP:RESCAN,${grpc_group}>" OpenSSL::SSL OpenSSL::Crypto ZLIB::ZLIB
                                             atomic Threads::Threads rt)
  agent_archives(pcre2_archive pcre2-8)
  target_link_libraries(pcre2 INTERFACE ${pcre2_archive})
  agent_archives(uuid_archive uuid)
  target_link_libraries(uuid INTERFACE ${uuid_archive})
  agent_archives(zookeeper_library zookeeper_mt)
else()
  target_link_libraries(grpc_stack INTERFACE gRPC::grpc++ protobuf::libprotobuf absl::status absl::statusor
                                             absl::strings PkgConfig::RE2)
  target_link_libraries(pcre2 INTERFACE PkgConfig::PCRE2)
  target_link_libraries(uuid INTERFACE PkgConfig::UUID)
  set(zookeeper_library ${ZOOKEEPER_MT_LIB})
endif()

find_path(ZOOKEEPER_INCLUDE_DIR zookeeper/zookeeper.h REQUIRED)
add_library(zookeeper_mt INTERFACE)
target_link_libraries(zookeeper_mt INTERFACE ${zookeeper_library})
target_include_directories(zookeeper_mt INTERFACE ${ZOOKEEPER_INCLUDE_DIR})
target_compile_definitions(zookeeper_mt INTERFACE THREADED)

if(AGENT_BUILD_TESTS)
  find_package(GTest CONFIG REQUIRED)
  find_package(benchmark CONFIG QUIET)
  include(GoogleTest)
endif()
