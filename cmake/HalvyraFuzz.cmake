# Fuzz targets: fuzz/<name>_fuzz.cpp, each defining LLVMFuzzerTestOneInput.
# With HALVYRA_LIBFUZZER (clang) they link libFuzzer; otherwise they link a small
# deterministic driver that replays the seed corpus and fixed-seed mutations, and
# ctest runs each one briefly.
file(GLOB FUZZ_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/fuzz/*_fuzz.cpp)
foreach(src ${FUZZ_SOURCES})
  get_filename_component(name ${src} NAME_WE)
  if(HALVYRA_LIBFUZZER)
    add_executable(${name} ${src})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  else()
    add_executable(${name} ${src} ${CMAKE_SOURCE_DIR}/fuzz/support/standalone_driver.cpp)
    if(HALVYRA_BUILD_TESTS AND NOT HALVYRA_ONLY_FUZZ)
      add_test(NAME fuzz_${name} COMMAND ${name} -runs=20000 -seed=1 ${CMAKE_SOURCE_DIR}/fuzz/corpus/${name})
      set_tests_properties(fuzz_${name} PROPERTIES TIMEOUT 600)
    endif()
  endif()
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${name} PRIVATE halvyra_core)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
endforeach()
