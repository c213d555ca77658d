# Helpers shared by every module's CMakeLists.txt.
#
#   kavex_library(<name> SOURCES a.cc b.cc DEPS other_lib ...)
#     A static library kavex_<name> whose includes are rooted at src/; listed
#     in the global property KAVEX_LIBRARIES (see the kavex_program target).
#   kavex_test(<name> SOURCES x_test.cc DEPS ... [LABELS unit|integration|e2e] [SERIAL])
#     A GoogleTest binary; its cases are registered with CTest one by one.
#     SERIAL: its cases run alone (ctest -j runs no other test beside them).

function(kavex_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(kavex_${name} STATIC ${ARG_SOURCES})
  target_include_directories(kavex_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(kavex_${name} PUBLIC ${ARG_DEPS})
  set_property(GLOBAL APPEND PROPERTY KAVEX_LIBRARIES kavex_${name})
endfunction()

function(kavex_test name)
  cmake_parse_arguments(ARG "SERIAL" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  set(serial FALSE)
  if(ARG_SERIAL)
    set(serial TRUE)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT} RUN_SERIAL ${serial}
               ENVIRONMENT "KAVEX_BINARY=$<TARGET_FILE:kavex>")
endfunction()
