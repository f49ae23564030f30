# Data files the program ships (assets/), compiled into the services layer (halvyra_services) as the Qt
# resource "halvyra_assets" (:/halvyra/assets/...).
set(HALVYRA_ASSET_FILES
  data/drug_catalogue_starter.jsonl
  data/india_pincode_directory.csv
  data/message_templates.json
  data/messaging_hub_presets.json
  PRIVACY_POLICY.md)
set(HALVYRA_ASSET_QRC ${CMAKE_BINARY_DIR}/resources/halvyra_assets.qrc)
set(asset_qrc_body "<RCC>\n  <qresource prefix=\"/halvyra/assets\">\n")
foreach(asset ${HALVYRA_ASSET_FILES})
  string(APPEND asset_qrc_body "    <file alias=\"${asset}\">${CMAKE_SOURCE_DIR}/assets/${asset}</file>\n")
endforeach()
string(APPEND asset_qrc_body "  </qresource>\n</RCC>\n")
file(CONFIGURE OUTPUT ${HALVYRA_ASSET_QRC} CONTENT "${asset_qrc_body}")
target_sources(halvyra_services PRIVATE ${HALVYRA_ASSET_QRC})
