# The standalone check: a header that is only ever included after others builds even when it
# misses an include of its own. With KELVO_STANDALONE_CHECK each header is compiled on its own,
# syntax only, with the flags of its folder's target, unless the file of its own name includes it
# first and is compiled alone (without batches, or first in its unity batch): that file checks it.
# In a unity build a file compiled after a batch-mate is not checked alone; one that relies on an
# include of a batch-mate (not of its own header) builds there until the batches change. Its
# headers are what other files include, so their faults are the ones that break other files.
option(KELVO_STANDALONE_CHECK "Compile each header on its own, syntax only" OFF)

set(KELVO_SYNTAX_ONLY ${CMAKE_CURRENT_LIST_DIR}/syntax_only.sh)

# True when `cpp`'s first include is `header` (the file that pairs with it).
function(kelvo_includes_first out cpp header)
  set(${out} OFF PARENT_SCOPE)
  if(NOT EXISTS ${cpp})
    return()
  endif()
  file(STRINGS ${cpp} first REGEX "^#include" LIMIT_COUNT 1)
  get_filename_component(name ${header} NAME)
  if(first MATCHES "[\"/]${name}\"")
    set(${out} ON PARENT_SCOPE)
  endif()
endfunction()

# One OBJECT target `<target>_alone` with `sources` and the flags of `target`; its objects are
# empty files left by syntax_only.sh and are linked nowhere.
function(kelvo_alone_target target sources)
  set(alone ${target}_alone)
  add_library(${alone} OBJECT ${sources})
  foreach(p INCLUDE_DIRECTORIES COMPILE_DEFINITIONS LINK_LIBRARIES)
    get_target_property(v ${target} ${p})
    if(v)
      set_property(TARGET ${alone} PROPERTY ${p} "${v}")
    endif()
  endforeach()
  get_target_property(options ${target} COMPILE_OPTIONS)
  if(options)
    # Files alone are the main file, so GCC's warning of a type of an anonymous namespace in an
    # included file's class is a real one here.
    list(REMOVE_ITEM options -Wno-subobject-linkage)
    set_property(TARGET ${alone} PROPERTY COMPILE_OPTIONS "${options}")
  endif()
  set_target_properties(${alone} PROPERTIES UNITY_BUILD OFF
    CXX_COMPILER_LAUNCHER "${KELVO_SYNTAX_ONLY}")
endfunction()

# Called once every target is defined.
function(kelvo_standalone_check)
  if(NOT KELVO_STANDALONE_CHECK)
    return()
  endif()
  kelvo_targets_below(targets ${PROJECT_SOURCE_DIR})
  set(header_dirs "")
  set(later_cpps "")
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    get_target_property(unity ${t} UNITY_BUILD)
    if(NOT type MATCHES "^(STATIC_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$" OR t MATCHES "_alone$|^kelvo_pch")
      continue()
    endif()
    get_target_property(dir ${t} SOURCE_DIR)
    get_target_property(srcs ${t} SOURCES)
    set(cpps "")
    foreach(s IN LISTS srcs)
      if(s MATCHES "\\.cpp$")
        get_filename_component(s ${s} ABSOLUTE BASE_DIR ${dir})
        list(APPEND cpps ${s})
        get_filename_component(d ${s} DIRECTORY)
        # A folder's headers take the flags of the test program there, which has every
        # library of the folder's own target and the test libraries besides.
        if(NOT DEFINED owner_${d} OR t MATCHES "_tests$")
          set(owner_${d} ${t})
        endif()
        list(APPEND header_dirs ${d})
      endif()
    endforeach()
    # Batches as CMake makes them: in the order of the sources, KELVO_UNITY_BATCH a batch.
    set(later "")
    if(unity AND CMAKE_UNITY_BUILD)
      set(i 0)
      foreach(s IN LISTS cpps)
        get_source_file_property(own ${s} TARGET_DIRECTORY ${t} COMPILE_OPTIONS)
        get_source_file_property(skip ${s} TARGET_DIRECTORY ${t} SKIP_UNITY_BUILD_INCLUSION)
        if(own OR skip)
          continue()  # compiled on its own already
        endif()
        math(EXPR pos "${i} % ${KELVO_UNITY_BATCH}")
        if(NOT pos EQUAL 0)
          list(APPEND later ${s})
        endif()
        math(EXPR i "${i} + 1")
      endforeach()
    endif()
    list(APPEND later_cpps ${later})
  endforeach()

  list(REMOVE_DUPLICATES header_dirs)
  foreach(d IN LISTS header_dirs)
    file(GLOB headers ${d}/*.h)
    foreach(h IN LISTS headers)
      string(REGEX REPLACE "\\.h$" ".cpp" pair ${h})
      kelvo_includes_first(paired ${pair} ${h})
      if(paired AND NOT pair IN_LIST later_cpps)
        continue()
      endif()
      file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${h})
      set(tu ${CMAKE_BINARY_DIR}/standalone/${rel}.cpp)
      file(GENERATE OUTPUT ${tu} CONTENT "#include \"${h}\"\n")
      list(APPEND later_${owner_${d}} ${tu})
    endforeach()
  endforeach()

  foreach(t IN LISTS targets)
    if(later_${t})
      kelvo_alone_target(${t} "${later_${t}}")
    endif()
  endforeach()
endfunction()
