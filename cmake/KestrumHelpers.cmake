# Shared build rules: warnings, sanitizers and the test, benchmark and fuzzer helpers.

set(KESTRUM_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align
    -Wunused -Woverloaded-virtual -Wnull-dereference -Wformat=2 -Wimplicit-fallthrough)
if(KESTRUM_WERROR)
  list(APPEND KESTRUM_WARNINGS -Werror)
endif()

# A machine fault on a worker thread is thrown from its signal handler to the crash guard, so
# every frame in between unwinds and its destructors give back what they hold: any instruction
# that can fault must be able to throw.
add_compile_options(-fnon-call-exceptions)

if(KESTRUM_FUZZ)
  # Every sanitizer report stops the run: a report that passes is a finding nobody sees.
  # Optimised as fuzzing builds are (asserts kept): a short run then tries several times the inputs.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all -O1)
  add_link_options(-fsanitize=address,undefined)
endif()

if(KESTRUM_SANITIZE)
  add_compile_options(-fsanitize=${KESTRUM_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${KESTRUM_SANITIZE})
endif()

# kestrum_library(NAME SOURCES... [DEPS ...] [PUBLIC_DEPS ...])
function(kestrum_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PUBLIC_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES} ${ARG_UNPARSED_ARGUMENTS})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
  target_compile_options(${name} PRIVATE ${KESTRUM_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_DEPS} Threads::Threads PRIVATE ${ARG_DEPS})
endfunction()

# kestrum_test(NAME SOURCES... LIBS ... LABELS unit|oracle|gui|e2e [TIMEOUT s])
function(kestrum_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES} ${ARG_UNPARSED_ARGUMENTS})
  target_compile_options(${name} PRIVATE ${KESTRUM_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  # One ctest entry per suite binary: labels and environment stay plain lists, and the cases of
  # one binary never race each other for their temporary files.
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT}
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;KESTRUM_SOURCE_DIR=${PROJECT_SOURCE_DIR};KESTRUM_BINARY_DIR=${PROJECT_BINARY_DIR}")
endfunction()

# kestrum_bench(NAME SOURCES... LIBS ...)
function(kestrum_bench name)
  if(NOT KESTRUM_BENCH)
    return()
  endif()
  find_package(benchmark REQUIRED)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES} ${ARG_UNPARSED_ARGUMENTS})
  target_compile_options(${name} PRIVATE ${KESTRUM_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark Threads::Threads)
endfunction()

# kestrum_fuzzer(NAME SOURCES... LIBS ...): only with KESTRUM_FUZZ and clang.
function(kestrum_fuzzer name)
  if(NOT KESTRUM_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES} ${ARG_UNPARSED_ARGUMENTS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
endfunction()
