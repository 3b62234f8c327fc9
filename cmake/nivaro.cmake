# nivaro_library(<name> ROOTS <folders...> [PUBLIC <targets...>] [PRIVATE <targets...>] [PCH <target>])
# One static library per area of the tree, so that a change rebuilds and relinks only what uses
# it. A library takes every .cpp below its roots (folders relative to the checkout) except those
# below a deeper root that another library claims; roots are registered with
# nivaro_library_roots() before any library is made, so the order of the calls does not matter.
# The library's files take the precompiled header of PCH (nivaro_pch unless given).
# With UNITY its files are compiled in groups (CMake's unity build, see nivaro_unity_groups).
# A library without sources yet is an interface library that only passes its links on.
function(nivaro_library_roots name)
  foreach(_root IN LISTS ARGN)
    set_property(GLOBAL APPEND PROPERTY NIVARO_LIBRARY_ROOTS "${_root}=${name}")
  endforeach()
endfunction()

# Most of a method's or a flow's compile time goes to what every file of its library parses and
# instantiates alike (Asio's coroutine frames, JSON, the frame's templates), so these libraries are
# compiled in groups of files. A group takes at most one file of a folder, and only files of
# folders at the same depth: namespaces follow folders, so the names a file keeps to itself (its
# kLogTarget, its helpers in an anonymous namespace) never meet another file's of the same name,
# nor come between a file and a name of an enclosing namespace. -DNIVARO_UNITY=OFF compiles every
# file alone.
option(NIVARO_UNITY "Compile the libraries marked UNITY in groups of files" ON)
function(nivaro_unity_groups target)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  foreach(_file IN LISTS ARGN)
    get_filename_component(_dir "${_file}" DIRECTORY)
    string(REGEX MATCHALL "/" _slashes "${_dir}")
    list(LENGTH _slashes _depth)
    string(MAKE_C_IDENTIFIER "${_dir}" _key)
    if(NOT DEFINED _next_${_key})
      set(_next_${_key} 0)
    endif()
    set_source_files_properties(${_file} PROPERTIES UNITY_GROUP "depth${_depth}_${_next_${_key}}")
    math(EXPR _next_${_key} "${_next_${_key}} + 1")
  endforeach()
endfunction()

# nivaro_pch_code(<pch target> [LIBS <targets...>] [USER_LIBS <targets...>])
# With NIVARO_PCH_CODEGEN the header of <pch target> (an object library of one anchor file) is
# precompiled with its code, the anchor's object carries that code, and <pch target>_code is the
# shared object made of it; LIBS are what the code calls. Every target that takes the header links
# it (nivaro_use_pch). The code is all weak definitions, so the copies that several headers hold of
# what they share (the first header is part of the others) become one. What the code calls in a
# static library (USER_LIBS: GoogleTest) is linked by each program instead: a copy in the shared
# object beside the program's own would construct the library's globals twice.
function(nivaro_pch_code pch)
  cmake_parse_arguments(C "" "" "LIBS;USER_LIBS" ${ARGN})
  if(NOT NIVARO_PCH_CODEGEN)
    return()
  endif()
  target_compile_options(${pch} PRIVATE -fpch-codegen)
  get_target_property(_anchor ${pch} SOURCES)
  # Set, not appended: the libraries' two headers share one anchor file.
  set_property(SOURCE ${_anchor} PROPERTY COMPILE_OPTIONS -Xclang -building-pch-with-obj)
  add_library(${pch}_code SHARED $<TARGET_OBJECTS:${pch}>)
  target_link_libraries(${pch}_code PRIVATE ${C_LIBS})
  set_target_properties(${pch}_code PROPERTIES NIVARO_USER_LIBS "${C_USER_LIBS}")
endfunction()

# <target> takes the precompiled header of <pch target>, and with NIVARO_PCH_CODEGEN links its code.
function(nivaro_use_pch target pch)
  target_precompile_headers(${target} REUSE_FROM ${pch})
  if(NIVARO_PCH_CODEGEN)
    get_target_property(_user_libs ${pch}_code NIVARO_USER_LIBS)
    target_link_libraries(${target} PRIVATE ${pch}_code ${_user_libs})
  endif()
endfunction()

function(nivaro_library name)
  cmake_parse_arguments(L "UNITY" "PCH" "ROOTS;PUBLIC;PRIVATE" ${ARGN})
  if(NOT L_PCH)
    set(L_PCH nivaro_pch)
  endif()
  get_property(_claims GLOBAL PROPERTY NIVARO_LIBRARY_ROOTS)
  set(_sources)
  foreach(_root IN LISTS L_ROOTS)
    file(GLOB_RECURSE _found CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${_root}/*.cpp)
    foreach(_file IN LISTS _found)
      file(RELATIVE_PATH _rel ${PROJECT_SOURCE_DIR} ${_file})
      # The owner is the library with the longest root that contains the file.
      set(_owner "")
      set(_owner_len 0)
      foreach(_claim IN LISTS _claims)
        string(REPLACE "=" ";" _pair "${_claim}")
        list(GET _pair 0 _croot)
        list(GET _pair 1 _cname)
        string(LENGTH "${_croot}" _clen)
        string(FIND "${_rel}" "${_croot}/" _at)
        if(_at EQUAL 0 AND _clen GREATER _owner_len)
          set(_owner ${_cname})
          set(_owner_len ${_clen})
        endif()
      endforeach()
      if(_owner STREQUAL name)
        list(APPEND _sources ${_file})
      endif()
    endforeach()
  endforeach()
  list(FILTER _sources EXCLUDE REGEX "/src/main\\.cpp$")
  if(_sources)
    add_library(${name} ${NIVARO_LIBRARY_TYPE} ${_sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${L_PUBLIC} PRIVATE ${L_PRIVATE})
    nivaro_use_pch(${name} ${L_PCH})
    if(L_UNITY AND NIVARO_UNITY)
      nivaro_unity_groups(${name} ${_sources})
    endif()
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${L_PUBLIC} ${L_PRIVATE})
  endif()
endfunction()

# Test code (the suites, their fixtures and the test support) is compiled without optimisation
# and with line tables only: at -O2 -g it was two thirds of a clean build, it waits on brokers and
# databases rather than on the processor, and line tables are all a failure's stack trace needs.
# The code under test keeps the build type's flags.
# Without debug information in the build (NIVARO_DEBUG_INFO=none) the tests have none either.
if(NIVARO_DEBUG_INFO STREQUAL "none")
  set(_test_debug -g0)
else()
  set(_test_debug -gline-tables-only)
endif()
set(NIVARO_TEST_CXX_OPTIONS "$<$<NOT:$<CONFIG:Debug>>:-O0>" "$<$<CONFIG:RelWithDebInfo>:${_test_debug}>")

# nivaro_add_test(<name> SOURCES <files...> LIBS <targets...> [LABELS <labels...>])
# One executable per suite; ctest runs the executables in parallel, so a suite that needs a
# database or broker state sets it up once for all its tests (see tests/support).
function(nivaro_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  # A suite of several files is compiled as one: most of each file's compile time goes to what
  # all of them instantiate alike (the stand's fixtures, the assertions on JSON, the coroutines).
  list(LENGTH T_SOURCES _count)
  if(NIVARO_UNITY AND _count GREATER 1)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE BATCH UNITY_BUILD_BATCH_SIZE 0)
  endif()
  target_compile_options(${name} PRIVATE ${NIVARO_TEST_CXX_OPTIONS})
  target_link_libraries(${name} PRIVATE ${T_LIBS} nivaro_test_support GTest::gmock GTest::gtest_main)
  nivaro_use_pch(${name} nivaro_test_pch)
  add_test(NAME ${name} COMMAND ${name} --gtest_brief=1)
  set_tests_properties(${name} PROPERTIES TIMEOUT 600 LABELS "${T_LABELS}")
endfunction()
