# The fuzz targets (AGENT_FUZZ=ON, clang). Each is <name>.cpp with LLVMFuzzerTestOneInput,
# linked with libFuzzer's main; binaries go to <build>/fuzz/.
add_custom_target(fuzzers)

function(agent_fuzzer name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  add_executable(${name} ${name}.cpp)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  add_dependencies(fuzzers ${name})
endfunction()

# The push routes without the rest of the HTTP server (Beast, profiling, statistics).
add_library(fuzz_push STATIC ${PROJECT_SOURCE_DIR}/src/http/push.cpp ${PROJECT_SOURCE_DIR}/src/http/router.cpp)
target_include_directories(fuzz_push PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(fuzz_push PUBLIC agent_pipeline agent_rpc agent_collectors agent_log agent_common
                      prometheus-cpp::core grpc_stack)

# The HTTP server every listener runs, with the router, and nothing behind it.
add_library(fuzz_http_server STATIC ${PROJECT_SOURCE_DIR}/src/http/server.cpp ${PROJECT_SOURCE_DIR}/src/http/router.cpp
                                    ${PROJECT_SOURCE_DIR}/src/http/body_budget.cpp)
target_include_directories(fuzz_http_server PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(fuzz_http_server PUBLIC agent_host agent_log agent_common Boost::headers fmt::fmt Threads::Threads)

agent_fuzzer(json_fuzz DEPS agent_metric agent_common)
agent_fuzzer(config_fuzz DEPS agent_core agent_log agent_common)
agent_fuzzer(resend_line_fuzz DEPS agent_pipeline)
agent_fuzzer(push_update_fuzz DEPS fuzz_push)
agent_fuzzer(push_upload_fuzz DEPS fuzz_push)
agent_fuzzer(decode_diff_fuzz DEPS fuzz_push)
agent_fuzzer(heartbeat_reply_fuzz DEPS agent_plugins agent_klog agent_proto agent_test_clock)
agent_fuzzer(klog_line_fuzz DEPS agent_klog agent_test_clock)
agent_fuzzer(klog_pattern_fuzz DEPS agent_klog)
agent_fuzzer(plugin_output_fuzz DEPS agent_plugins)
agent_fuzzer(host_files_fuzz DEPS agent_collectors agent_log)
agent_fuzzer(command_output_fuzz DEPS agent_collectors agent_log)
agent_fuzzer(http_request_fuzz DEPS fuzz_http_server)
agent_fuzzer(url_fuzz DEPS agent_common)
