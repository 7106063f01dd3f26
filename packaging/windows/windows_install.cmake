# Windows: what `cmake --install` puts into the folder keelhaven.iss packs (windeployqt then
# adds Qt's files), and the version include for the script. Built only on Windows with Qt.
install(FILES $<TARGET_FILE:keelhaven> $<TARGET_FILE:keelhaven-probe> $<TARGET_FILE:khv_channel> DESTINATION .)
install(FILES $<TARGET_FILE:khv_ui> DESTINATION data)
install(FILES $<TARGET_FILE:khv_uiplugin> ${KHV_BIN_DIR}/data/Keelhaven/qmldir
              ${KHV_BIN_DIR}/data/Keelhaven/khv_ui.qmltypes DESTINATION data/Keelhaven)
configure_file(${CMAKE_CURRENT_LIST_DIR}/keelhaven-version.iss.in ${CMAKE_BINARY_DIR}/keelhaven-version.iss @ONLY)
