# The application's fonts come from Debian's font packages (fonts-manrope, fonts-noto-core,
# fonts-material-design-icons-iconfont): they are copied from the installed packages into
# the build tree at configure time and compiled into the theme layer (halvyra_theme) as the Qt resource
# "halvyra_fonts" (:/halvyra/fonts/...), so no font file lives in the repository and the
# look does not depend on the fonts a machine has.
set(HALVYRA_FONT_FILES
  /usr/share/fonts/truetype/manrope/Manrope-ExtraLight.ttf
  /usr/share/fonts/truetype/manrope/Manrope-Light.ttf
  /usr/share/fonts/truetype/manrope/Manrope-Regular.ttf
  /usr/share/fonts/truetype/manrope/Manrope-Medium.ttf
  /usr/share/fonts/truetype/manrope/Manrope-SemiBold.ttf
  /usr/share/fonts/truetype/manrope/Manrope-Bold.ttf
  /usr/share/fonts/truetype/manrope/Manrope-ExtraBold.ttf
  /usr/share/fonts/truetype/noto/NotoSansDevanagari-Regular.ttf
  /usr/share/fonts/truetype/noto/NotoSansDevanagari-Bold.ttf
  /usr/share/fonts/truetype/material-design-icons-iconfont/MaterialIcons-Regular.ttf)

set(HALVYRA_FONT_DIR ${CMAKE_BINARY_DIR}/resources/fonts)
set(HALVYRA_FONT_QRC ${CMAKE_BINARY_DIR}/resources/halvyra_fonts.qrc)
set(qrc_body "<RCC>\n  <qresource prefix=\"/halvyra\">\n")
foreach(font ${HALVYRA_FONT_FILES})
  if(NOT EXISTS ${font})
    message(FATAL_ERROR "Font ${font} is missing: install the packages in scripts/packages.txt (scripts/setup)")
  endif()
  get_filename_component(name ${font} NAME)
  configure_file(${font} ${HALVYRA_FONT_DIR}/${name} COPYONLY)
  string(APPEND qrc_body "    <file>fonts/${name}</file>\n")
endforeach()

# "Manrope Tabular": each Manrope weight with its tabular figures (its "tnum" forms) in
# place of the proportional ones, derived with Debian's python3-fonttools, for the styles
# that ask for tabular figures (Qt 6.4 cannot switch the feature on per text run).
find_program(HALVYRA_DEBIAN_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
set(HALVYRA_TABULAR_SCRIPT ${CMAKE_SOURCE_DIR}/tools/fonts/make_tabular_manrope.py)
foreach(font ${HALVYRA_FONT_FILES})
  get_filename_component(name ${font} NAME)
  if(NOT name MATCHES "^Manrope-(.*)\\.ttf$")
    continue()
  endif()
  set(tabular ${HALVYRA_FONT_DIR}/ManropeTabular-${CMAKE_MATCH_1}.ttf)
  if(NOT EXISTS ${tabular} OR ${font} IS_NEWER_THAN ${tabular} OR ${HALVYRA_TABULAR_SCRIPT} IS_NEWER_THAN ${tabular})
    execute_process(COMMAND ${HALVYRA_DEBIAN_PYTHON} ${HALVYRA_TABULAR_SCRIPT} ${font} ${tabular}
      RESULT_VARIABLE tabular_result ERROR_VARIABLE tabular_error)
    if(NOT tabular_result EQUAL 0)
      message(FATAL_ERROR "Deriving ${tabular} failed (python3-fonttools from scripts/packages.txt): ${tabular_error}")
    endif()
  endif()
  get_filename_component(tabular_name ${tabular} NAME)
  string(APPEND qrc_body "    <file>fonts/${tabular_name}</file>\n")
endforeach()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${HALVYRA_TABULAR_SCRIPT})
string(APPEND qrc_body "  </qresource>\n</RCC>\n")
file(CONFIGURE OUTPUT ${HALVYRA_FONT_QRC} CONTENT "${qrc_body}")
target_sources(halvyra_theme PRIVATE ${HALVYRA_FONT_QRC})
