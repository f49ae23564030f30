# The application's fonts come from Debian's font packages (fonts-manrope, fonts-noto-core,
# fonts-material-design-icons-iconfont): they are copied from the installed packages into
# the build tree at configure time and compiled into halvyra_ui as the Qt resource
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
string(APPEND qrc_body "  </qresource>\n</RCC>\n")
file(CONFIGURE OUTPUT ${HALVYRA_FONT_QRC} CONTENT "${qrc_body}")
target_sources(halvyra_ui PRIVATE ${HALVYRA_FONT_QRC})
