# Compile flags of the fuzzing build (AGENT_FUZZ=ON): every source the fuzz targets
# use is instrumented for libFuzzer and built with ASan + UBSan; UBSan findings
# abort, so the fuzzer reports them as crashes. The fuzz targets add the libFuzzer
# main themselves (fuzz/CMakeLists.txt).
if(NOT AGENT_FUZZ)
  return()
endif()
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "AGENT_FUZZ needs clang (configure with -DCMAKE_CXX_COMPILER=clang++)")
endif()
add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
                    -fno-omit-frame-pointer -O1 -gline-tables-only)
add_link_options(-fsanitize=address,undefined)
