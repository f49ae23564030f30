# The public-holidays web service the clinic fetches India's holidays from, once a
# year per device. Overridable at configure time; empty turns the fetch off.
set(HALVYRA_HOLIDAYS_URL "https://date.nager.at" CACHE STRING "Origin of the public-holidays service (https)")
configure_file(${CMAKE_SOURCE_DIR}/cmake/holiday_build_settings.h.in
  ${CMAKE_BINARY_DIR}/generated/holidays/holiday_build_settings.h @ONLY)
set_source_files_properties(${CMAKE_SOURCE_DIR}/src/services/appointments/clinic_holiday_service.cpp
  PROPERTIES INCLUDE_DIRECTORIES ${CMAKE_BINARY_DIR}/generated/holidays)
