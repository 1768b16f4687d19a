# kelvo_module(<target> <dir> [DEPS ...] [TEST_DEPS ...])
# One static library from <dir>/*.cpp (tests, benchmarks, fuzzers and main.cpp excluded),
# include root <dir>/.. so headers are included as "<folder>/<file>.h",
# and one test executable from <dir>/*_test.cpp, discovered by ctest.
function(kelvo_module target dir)
  cmake_parse_arguments(M "" "INCLUDE_ROOT" "DEPS;TEST_DEPS" ${ARGN})
  get_filename_component(dir "${dir}" ABSOLUTE)
  if(NOT M_INCLUDE_ROOT)
    get_filename_component(M_INCLUDE_ROOT "${dir}/.." ABSOLUTE)
  endif()
  file(GLOB srcs CONFIGURE_DEPENDS "${dir}/*.cpp")
  list(FILTER srcs EXCLUDE REGEX "(_test|_bench|_fuzz)\\.cpp$|/main\\.cpp$")
  if(srcs)
    add_library(${target} STATIC ${srcs})
    target_include_directories(${target} PUBLIC "${M_INCLUDE_ROOT}")
    target_link_libraries(${target} PUBLIC ${M_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE "${M_INCLUDE_ROOT}")
    target_link_libraries(${target} INTERFACE ${M_DEPS})
  endif()
  file(GLOB tests CONFIGURE_DEPENDS "${dir}/*_test.cpp")
  if(tests)
    add_executable(${target}_tests ${tests})
    target_link_libraries(${target}_tests PRIVATE ${target} ${M_TEST_DEPS} GTest::gmock GTest::gtest_main)
    gtest_discover_tests(${target}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30
      PROPERTIES TIMEOUT 120)
  endif()
endfunction()

# kelvo_gcc12_frame_warning(<source>...): GCC 12 reports an Asio coroutine's frame as freed by a
# mismatched operator delete when it inlines the frame's operator new (down to aligned_alloc)
# but not its sized operator delete, which frees through the same allocator: a false positive,
# silenced in the files where it shows. A file that starts to show it is added to its module's list.
function(kelvo_gcc12_frame_warning)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
     AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    set_source_files_properties(${ARGN} PROPERTIES COMPILE_OPTIONS -Wno-mismatched-new-delete)
  endif()
endfunction()

# kelvo_py_test(<name> <script> [ARGS ...]): a Python (standard library only) test under ctest.
function(kelvo_py_test name script)
  cmake_parse_arguments(T "" "TIMEOUT" "ARGS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  get_filename_component(script "${script}" ABSOLUTE)
  add_test(NAME ${name} COMMAND ${KELVO_PYTHON} ${script} ${T_ARGS})
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "NO_COLOR=1;PYTHONDONTWRITEBYTECODE=1")
endfunction()

# A bounded libFuzzer run of `target` as the ctest test `name`, from a scratch copy of the
# committed seed corpus in `seeds`.
function(kelvo_fuzz_test name target seeds)
  set(work ${CMAKE_CURRENT_BINARY_DIR}/${name})
  file(MAKE_DIRECTORY ${work}/corpus)
  add_test(NAME ${name}
    COMMAND ${target} -max_total_time=20 -seed=1 -timeout=10 -rss_limit_mb=2048 ${work}/corpus ${seeds}
    WORKING_DIRECTORY ${work})
  set_tests_properties(${name} PROPERTIES TIMEOUT 120)
endfunction()
