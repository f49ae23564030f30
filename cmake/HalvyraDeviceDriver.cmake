# halvyra-device-driver (tools/device_driver): the program, its window and its composition, driven
# from standard input; the two-device system test (tests/system) starts one per device.
add_executable(halvyra-device-driver ${CMAKE_SOURCE_DIR}/tools/device_driver/main.cpp
  ${CMAKE_SOURCE_DIR}/tools/device_driver/device_driver.cpp)
target_include_directories(halvyra-device-driver PRIVATE ${CMAKE_SOURCE_DIR}/tools/device_driver)
target_link_libraries(halvyra-device-driver PRIVATE halvyra_runner)
set_target_properties(halvyra-device-driver PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
