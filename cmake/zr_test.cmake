# zr_add_test(NAME src... [LIBS lib...] [ENV VAR=VALUE...] [LABELS label...] [TIMEOUT s])
# One executable, one ctest entry: under Wine each process start costs, so a suite is one run.
function(zr_add_test name)
  cmake_parse_arguments(arg "" "TIMEOUT" "LIBS;ENV;LABELS" ${ARGN})
  add_executable(${name} ${arg_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE zr_options GTest::gtest_main GTest::gmock ${arg_LIBS})
  target_compile_definitions(${name} PRIVATE ZR_FIXTURES="${ZR_FIXTURES}")
  add_test(NAME ${name} COMMAND ${name})
  if(NOT arg_TIMEOUT)
    set(arg_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${arg_TIMEOUT} ENVIRONMENT "${arg_ENV}"
                                          LABELS "${arg_LABELS}")
endfunction()
