# One GoogleTest executable per source area: every folder under tests/ that holds .cpp
# files becomes test_<folder path with "/" turned into "_">, registered with ctest.
file(GLOB_RECURSE TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/*.cpp)
set(TEST_AREAS "")
foreach(src ${TEST_SOURCES})
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR}/tests ${src})
  get_filename_component(dir ${rel} DIRECTORY)
  if(dir STREQUAL "" OR dir MATCHES "^support")
    continue()
  endif()
  string(REPLACE "/" "_" area ${dir})
  list(APPEND TEST_AREAS ${area})
  list(APPEND TEST_AREA_${area} ${src})
endforeach()
list(REMOVE_DUPLICATES TEST_AREAS)

file(GLOB_RECURSE TEST_SUPPORT CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/support/*.cpp)
# The fake hosted services are their own library (cmake/HalvyraRegistryStandin.cmake).
list(REMOVE_ITEM TEST_SUPPORT ${HALVYRA_FAKE_SERVICE_SOURCES})
# The socket counter stands in front of the C library's socket() and connect(); only the
# programs that count sockets take it (see below), compiled alone.
set(HALVYRA_SOCKET_CALL_COUNT ${CMAKE_SOURCE_DIR}/tests/support/socket_call_count.cpp)
list(REMOVE_ITEM TEST_SUPPORT ${HALVYRA_SOCKET_CALL_COUNT})
set_source_files_properties(${HALVYRA_SOCKET_CALL_COUNT} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
add_library(halvyra_test_support STATIC ${TEST_SUPPORT} ${CMAKE_SOURCE_DIR}/tests/support/test_main.cpp)
target_include_directories(halvyra_test_support PUBLIC ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(halvyra_test_support PUBLIC halvyra_fake_services halvyra_ui halvyra_core GTest::gtest GTest::gmock
  Qt6::Test)
# One precompiled header for every test program (GoogleTest and the Qt classes most tests use),
# made once with the support library and reused by each program.
target_precompile_headers(halvyra_test_support PRIVATE <gtest/gtest.h> <QString> <QByteArray> <QList>
  <QStringList> <QTemporaryDir> <QFile> <QDir> <QWidget> <vector> <memory> <functional> <optional>)

# An area whose program runs for minutes is registered as several ctest tests, each a shard of
# its tests (HALVYRA_TEST_SHARDS_<area>): ctest runs them side by side, so the whole run is not
# waiting on one program, and each stays well within the time limit on a loaded machine.
set(HALVYRA_TEST_SHARDS_services_local_db 4)

foreach(area ${TEST_AREAS})
  add_executable(test_${area} ${TEST_AREA_${area}})
  list(APPEND HALVYRA_TEST_TARGETS test_${area})
  target_precompile_headers(test_${area} REUSE_FROM halvyra_test_support)
  target_link_libraries(test_${area} PRIVATE halvyra_test_support halvyra_runner)
  add_dependencies(test_${area} app)  # the program's tests load the application library
  # The stand-in's own tests, and the program's walk through a lost PC's recovery, run it.
  if(area MATCHES "^tools_registry_standin" OR area STREQUAL "app")
    target_link_libraries(test_${area} PRIVATE halvyra_registry_standin_lib)
    add_dependencies(test_${area} halvyra-registry-standin)  # the operator's command and the kill test run the program
  endif()
  target_compile_definitions(test_${area} PRIVATE
    HALVYRA_SOURCE_DIR="${CMAKE_SOURCE_DIR}" HALVYRA_BINARY_DIR="${CMAKE_BINARY_DIR}")
  set_target_properties(test_${area} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  # Each test executable runs on a private D-Bus session with a disposable, unlocked
  # keyring of its own (scripts/with-session), so that the secure storage tests use a
  # real Secret Service and parallel executables never share one.
  set(shards 1)
  if(DEFINED HALVYRA_TEST_SHARDS_${area})
    set(shards ${HALVYRA_TEST_SHARDS_${area}})
  endif()
  math(EXPR last "${shards} - 1")
  foreach(i RANGE ${last})
    set(name ${area})
    set(env "QT_QPA_PLATFORM=offscreen;TZ=Asia/Kolkata")
    if(shards GREATER 1)
      # GoogleTest's own sharding: shard i of n runs every n-th test, its own session and keyring.
      set(name ${area}_shard${i})
      string(APPEND env ";GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${i}")
    endif()
    add_test(NAME ${name} COMMAND ${CMAKE_SOURCE_DIR}/scripts/with-session $<TARGET_FILE:test_${area}> --gtest_brief=1)
    set_tests_properties(${name} PROPERTIES TIMEOUT 900 ENVIRONMENT "${env}")
  endforeach()
endforeach()

if(TARGET test_screens_settings)
  target_sources(test_screens_settings PRIVATE ${HALVYRA_SOCKET_CALL_COUNT})
  target_link_options(test_screens_settings PRIVATE -Wl,--export-dynamic-symbol=socket -Wl,--export-dynamic-symbol=connect)
endif()

# The layer rules of the include graph (tools/layers/include_layers.py).
find_package(Python3 COMPONENTS Interpreter)
if(Python3_Interpreter_FOUND)
  add_test(NAME include_layers COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/layers/include_layers.py --check
    ${CMAKE_SOURCE_DIR})
endif()
