# nivaro_add_test(<name> SOURCES <files...> LIBS <targets...> [LABELS <labels...>])
# One executable per suite; ctest runs the executables in parallel, so a suite that needs a
# database or broker state sets it up once for all its tests (see tests/support).
function(nivaro_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} nivaro_test_support GTest::gmock GTest::gtest_main)
  target_precompile_headers(${name} REUSE_FROM nivaro_test_pch)
  add_test(NAME ${name} COMMAND ${name} --gtest_brief=1)
  set_tests_properties(${name} PROPERTIES TIMEOUT 600 LABELS "${T_LABELS}")
endfunction()
