# Project-wide build helpers: warnings, sanitizers, layered libraries, tests.

set(TSRX_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
    -Wcast-align -Wunused -Woverloaded-virtual -Wnull-dereference
    -Wimplicit-fallthrough -Wformat=2 -Werror)
# GCC 12's optimiser reports std::string concatenations as overlapping
# copies (a known false positive); the check stays on in debug builds.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
  list(APPEND TSRX_WARNINGS -Wno-restrict)
endif()

if(TSRX_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

if(TSRX_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

if(TSRX_FUZZ)
  # Every library is instrumented, so the fuzzers see coverage in the code
  # under test and not only in their entry points.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

set(TSRX_LAYER_STUB ${CMAKE_CURRENT_LIST_DIR}/layer_check_main.cpp)

# tsrx_layer(NAME SOURCES ... DEPENDS lib ...)
# A static library of one layer. Its layer check links the whole archive with
# only the declared lower layers, so a call into a higher layer fails to link.
function(tsrx_layer name)
  cmake_parse_arguments(L "" "" "SOURCES;DEPENDS;SYSTEM" ${ARGN})
  if(NOT L_SOURCES)
    # A layer not yet written still takes its place in the link order.
    set(L_SOURCES ${CMAKE_CURRENT_BINARY_DIR}/${name}_empty.cpp)
    file(WRITE ${L_SOURCES} "namespace { [[maybe_unused]] int layerPlaceholder; }\n")
  endif()
  add_library(${name} STATIC ${L_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${TSRX_WARNINGS})
  target_link_libraries(${name} PUBLIC ${L_DEPENDS} ${L_SYSTEM})
  add_executable(${name}_layer_check ${TSRX_LAYER_STUB})
  target_link_libraries(${name}_layer_check PRIVATE
      -Wl,--whole-archive ${name} -Wl,--no-whole-archive ${L_DEPENDS} ${L_SYSTEM})
endfunction()

# tsrx_program(NAME SOURCES ... DEPENDS lib ...)
function(tsrx_program name)
  cmake_parse_arguments(P "" "" "SOURCES;DEPENDS" ${ARGN})
  add_executable(${name} ${P_SOURCES})
  target_compile_options(${name} PRIVATE ${TSRX_WARNINGS})
  target_link_libraries(${name} PRIVATE ${P_DEPENDS})
endfunction()

# tsrx_test(NAME SOURCES ... DEPENDS lib ...)
# One gtest binary; every test case becomes a ctest test.
function(tsrx_test name)
  cmake_parse_arguments(T "" "" "SOURCES;DEPENDS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_compile_options(${name} PRIVATE ${TSRX_WARNINGS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${T_DEPENDS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
      TSRX_SOURCE_DIR="${PROJECT_SOURCE_DIR}" TSRX_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(${name}
      DISCOVERY_TIMEOUT 120
      PROPERTIES TIMEOUT 300 LABELS "${T_LABELS}")
endfunction()

# tsrx_bench(NAME SOURCES ... DEPENDS lib ...)
function(tsrx_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;DEPENDS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_compile_options(${name} PRIVATE ${TSRX_WARNINGS})
  target_link_libraries(${name} PRIVATE ${B_DEPENDS} benchmark::benchmark benchmark::benchmark_main)
endfunction()

# tsrx_fuzz(NAME SOURCES ... DEPENDS lib ...)
function(tsrx_fuzz name)
  cmake_parse_arguments(F "" "" "SOURCES;DEPENDS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_compile_options(${name} PRIVATE ${TSRX_WARNINGS} -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${F_DEPENDS})
endfunction()
