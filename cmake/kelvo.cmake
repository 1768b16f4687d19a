# kelvo_module(<target> <dir> [RECURSE] [INCLUDE_ROOT <dir>] [PRIVATE_ROOT <dir>] [DEPS ...] [TEST_DEPS ...])
# One static library from <dir>/*.cpp (tests, benchmarks, fuzzers and main.cpp excluded),
# include root <dir>/.. so headers are included as "<folder>/<file>.h",
# and one test executable from <dir>/*_test.cpp, discovered by ctest. RECURSE takes the sources
# of <dir>'s subfolders too; PRIVATE_ROOT is an include root for the library and its tests alone
# (a library whose public headers stand apart from its private ones).
function(kelvo_module target dir)
  cmake_parse_arguments(M "RECURSE" "INCLUDE_ROOT;PRIVATE_ROOT" "DEPS;TEST_DEPS" ${ARGN})
  set(glob GLOB)
  if(M_RECURSE)
    set(glob GLOB_RECURSE)
  endif()
  get_filename_component(dir "${dir}" ABSOLUTE)
  if(NOT M_INCLUDE_ROOT)
    get_filename_component(M_INCLUDE_ROOT "${dir}/.." ABSOLUTE)
  endif()
  file(${glob} srcs CONFIGURE_DEPENDS "${dir}/*.cpp")
  list(FILTER srcs EXCLUDE REGEX "(_test|_bench|_fuzz)\\.cpp$|/main\\.cpp$")
  if(srcs)
    add_library(${target} STATIC ${srcs})
    target_include_directories(${target} PUBLIC "${M_INCLUDE_ROOT}")
    target_link_libraries(${target} PUBLIC ${M_DEPS})
    if(M_PRIVATE_ROOT)
      target_include_directories(${target} PRIVATE "${M_PRIVATE_ROOT}")
    endif()
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE "${M_INCLUDE_ROOT}")
    target_link_libraries(${target} INTERFACE ${M_DEPS})
  endif()
  file(${glob} tests CONFIGURE_DEPENDS "${dir}/*_test.cpp")
  if(tests)
    add_executable(${target}_tests ${tests})
    kelvo_test_debug_level(${target}_tests)
    if(M_PRIVATE_ROOT)
      target_include_directories(${target}_tests PRIVATE "${M_PRIVATE_ROOT}")
    endif()
    target_link_libraries(${target}_tests PRIVATE ${target} ${M_TEST_DEPS} GTest::gmock GTest::gtest_main)
    gtest_discover_tests(${target}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30
      PROPERTIES TIMEOUT 120)
  endif()
endfunction()

# kelvo_test_debug_level(<target>): a test program keeps line tables and function names (enough
# for a backtrace) rather than full debug information, which took about a tenth of its build,
# and is optimised as for debugging (-Og): the code under test is in the libraries, built -O2,
# and the test's own code (GoogleTest's expansions mostly) built in about half the time.
function(kelvo_test_debug_level target)
  target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo>:-g1> $<$<CONFIG:RelWithDebInfo>:-Og>)
endfunction()

# kelvo_gcc12_frame_warning(<source>...): GCC 12 reports an Asio coroutine's frame as freed by a
# mismatched operator delete when it inlines the frame's operator new (down to aligned_alloc)
# but not its sized operator delete, which frees through the same allocator: a false positive,
# silenced in the files where it shows. A file that starts to show it is added to its module's list.
# A unity build silences it everywhere instead (where it shows depends on a batch's inlining),
# so that these files can join batches.
function(kelvo_gcc12_frame_warning)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
     AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13 AND NOT CMAKE_UNITY_BUILD)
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
  # Leaks are reported here even where the suite around it turns their check off.
  set_tests_properties(${name} PROPERTIES TIMEOUT 120 ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1")
endfunction()

# kelvo_precompile_headers(): called once every target is defined. Each C++ target that links
# Asio (directly or through a library) reuses one precompiled header of Asio, nlohmann/json and
# the common standard headers (test programs one with GoogleTest too), made by a target of its
# own with the same flags. Only headers that read no macro set per target go in, so that the
# header is valid for every user; -Winvalid-pch (an error under KELVO_WERROR) says when not.
# Files still include what they use: the build without it (the default) shows what one misses.
set(KELVO_PCH_HEADERS
  <algorithm> <chrono> <cstddef> <cstdint> <functional> <map> <memory> <mutex> <optional>
  <string> <string_view> <utility> <variant> <vector>
  <boost/asio.hpp> <boost/asio/experimental/awaitable_operators.hpp>
  <boost/asio/experimental/concurrent_channel.hpp> <nlohmann/json.hpp>)

function(kelvo_links_asio out target)
  get_property(seen GLOBAL PROPERTY KELVO_PCH_SEEN_${target} SET)
  if(seen)
    get_property(v GLOBAL PROPERTY KELVO_PCH_SEEN_${target})
    set(${out} ${v} PARENT_SCOPE)
    return()
  endif()
  set_property(GLOBAL PROPERTY KELVO_PCH_SEEN_${target} OFF)  # cuts cycles
  set(found OFF)
  if(target STREQUAL "kelvo_asio")
    set(found ON)
  elseif(TARGET ${target})
    get_target_property(type ${target} TYPE)
    set(deps "")
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(deps ${target} LINK_LIBRARIES)
    endif()
    get_target_property(ideps ${target} INTERFACE_LINK_LIBRARIES)
    foreach(d IN LISTS deps ideps)
      if(d AND TARGET ${d})
        kelvo_links_asio(sub ${d})
        if(sub)
          set(found ON)
          break()
        endif()
      endif()
    endforeach()
  endif()
  set_property(GLOBAL PROPERTY KELVO_PCH_SEEN_${target} ${found})
  set(${out} ${found} PARENT_SCOPE)
endfunction()

function(kelvo_targets_below out dir)
  get_property(ts DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(s IN LISTS subs)
    kelvo_targets_below(more ${s})
    list(APPEND ts ${more})
  endforeach()
  set(${out} ${ts} PARENT_SCOPE)
endfunction()

function(kelvo_precompile_headers)
  if(NOT KELVO_PCH)
    return()
  endif()
  file(WRITE ${CMAKE_BINARY_DIR}/kelvo_pch.cpp "// The owner of the precompiled headers.\n")
  add_library(kelvo_pch OBJECT ${CMAKE_BINARY_DIR}/kelvo_pch.cpp)
  target_link_libraries(kelvo_pch PRIVATE kelvo_asio nlohmann_json::nlohmann_json)
  target_precompile_headers(kelvo_pch PRIVATE ${KELVO_PCH_HEADERS})
  add_library(kelvo_pch_test OBJECT ${CMAKE_BINARY_DIR}/kelvo_pch.cpp)
  target_link_libraries(kelvo_pch_test PRIVATE kelvo_asio nlohmann_json::nlohmann_json GTest::gmock GTest::gtest)
  target_precompile_headers(kelvo_pch_test PRIVATE ${KELVO_PCH_HEADERS} <gmock/gmock.h> <gtest/gtest.h>)
  foreach(owner kelvo_pch kelvo_pch_test)
    target_compile_options(${owner} PRIVATE -Winvalid-pch)
  endforeach()

  kelvo_targets_below(targets ${PROJECT_SOURCE_DIR})
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$" OR t MATCHES "^(kelvo_pch|kelvo_asio|kelvo_beast)")
      continue()
    endif()
    kelvo_links_asio(uses ${t})
    if(NOT uses)
      continue()
    endif()
    get_target_property(libs ${t} LINK_LIBRARIES)
    if("GTest::gtest" IN_LIST libs OR "GTest::gtest_main" IN_LIST libs)
      target_precompile_headers(${t} REUSE_FROM kelvo_pch_test)
    else()
      target_precompile_headers(${t} REUSE_FROM kelvo_pch)
    endif()
    target_compile_options(${t} PRIVATE -Winvalid-pch)
  endforeach()
endfunction()
