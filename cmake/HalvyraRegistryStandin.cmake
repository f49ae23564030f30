# The local HTTPS server and the fakes of the hosted registry, of Google's sign-in and of Drive:
# one library shared by the tests (tests/support) and the registry stand-in program,
# which serves them on 127.0.0.1 for a program built against it (scripts/run).
set(HALVYRA_FAKE_SERVICE_SOURCES
  ${CMAKE_SOURCE_DIR}/tests/support/local_https_server.cpp
  ${CMAKE_SOURCE_DIR}/tests/support/test_certificate_authority.cpp
  ${CMAKE_SOURCE_DIR}/tests/support/test_jwt_signer.cpp
  ${CMAKE_SOURCE_DIR}/tests/support/fake_registry_server.cpp
  ${CMAKE_SOURCE_DIR}/tests/support/fake_google_server.cpp
  ${CMAKE_SOURCE_DIR}/tests/support/fake_drive_server.cpp)
add_library(halvyra_fake_services STATIC ${HALVYRA_FAKE_SERVICE_SOURCES})
target_include_directories(halvyra_fake_services PUBLIC ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(halvyra_fake_services PUBLIC halvyra_core Qt6::Core Qt6::Network PRIVATE OpenSSL::Crypto)

# halvyra-registry-standin: its classes in a library (the tests link them), its entry alone.
file(GLOB HALVYRA_STANDIN_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tools/registry_standin/*.cpp)
list(FILTER HALVYRA_STANDIN_SOURCES EXCLUDE REGEX "/main\\.cpp$")
add_library(halvyra_registry_standin_lib STATIC ${HALVYRA_STANDIN_SOURCES})
target_include_directories(halvyra_registry_standin_lib PUBLIC ${CMAKE_SOURCE_DIR}/tools/registry_standin)
target_link_libraries(halvyra_registry_standin_lib PUBLIC halvyra_fake_services)
add_executable(halvyra-registry-standin ${CMAKE_SOURCE_DIR}/tools/registry_standin/main.cpp)
target_link_libraries(halvyra-registry-standin PRIVATE halvyra_registry_standin_lib)
set_target_properties(halvyra-registry-standin PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
