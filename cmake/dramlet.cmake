# dramlet_module(NAME SOURCES... DEPS ...): one static library per folder under src/.
function(dramlet_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(dramlet_${name} STATIC ${ARG_SOURCES})
  target_include_directories(dramlet_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(dramlet_${name} PRIVATE ${DRAMLET_WARNINGS})
  target_link_libraries(dramlet_${name} PUBLIC ${ARG_DEPS})
endfunction()

# dramlet_test(NAME SOURCES... DEPS ... [LABELS ...]): one GoogleTest binary, its cases
# registered with CTest one by one.
function(dramlet_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${DRAMLET_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  include(GoogleTest)
  set(properties TIMEOUT 120)
  if(ARG_LABELS)
    list(APPEND properties LABELS "${ARG_LABELS}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
endfunction()
