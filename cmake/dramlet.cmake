# dramlet_compile_options(TARGET...): the compile options of every target built from our own
# code (src/, the tests, the tools, the benchmarks, the fuzz targets). Third-party code compiled
# here (Asio and Beast in src/asio, Boost.JSON for the tools) does not take them.
function(dramlet_compile_options)
  set(options -Wall -Wextra -Wpedantic)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # -Wno-tsan: g++ warns that ThreadSanitizer does not support atomic_thread_fence, which
    # Asio uses. -Wno-mismatched-new-delete: g++ 12 misreads Asio's coroutine frame allocator
    # (operator new/delete of the frame base) as a mismatched pair once it inlines them into
    # our coroutines, and the same for a replaced operator delete's free().
    # -Wno-error=maybe-uninitialized: at -O1 (the sanitizer builds) g++ 12 warns inside
    # libstdc++'s std::regex and std::function; the warning stays, as a warning.
    list(APPEND options -Wno-tsan -Wno-mismatched-new-delete -Wno-error=maybe-uninitialized)
  endif()
  if(DRAMLET_WERROR)
    list(APPEND options -Werror)
  endif()
  foreach(target ${ARGN})
    target_compile_options(${target} PRIVATE ${options})
  endforeach()
endfunction()

# dramlet_module(NAME SOURCES... DEPS ...): one static library per folder under src/.
function(dramlet_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(dramlet_${name} STATIC ${ARG_SOURCES})
  target_include_directories(dramlet_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  dramlet_compile_options(dramlet_${name})
  target_link_libraries(dramlet_${name} PUBLIC ${ARG_DEPS})
endfunction()

# dramlet_test(NAME SOURCES... DEPS ... [LABELS ...]): one GoogleTest binary, its cases
# registered with CTest one by one.
function(dramlet_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  dramlet_compile_options(${name})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  include(GoogleTest)
  set(properties TIMEOUT 120)
  if(ARG_LABELS)
    list(APPEND properties LABELS "${ARG_LABELS}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
endfunction()
