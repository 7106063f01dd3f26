# Windows: what `cmake --install` puts into a folder for a native build on Windows (windeployqt
# then adds Qt's files). The cross build lays out its folder with scripts/windows-dist instead.
install(FILES $<TARGET_FILE:keelhaven> $<TARGET_FILE:keelhaven-probe> $<TARGET_FILE:khv_channel> DESTINATION .)
install(FILES $<TARGET_FILE:khv_ui> DESTINATION data)
install(FILES $<TARGET_FILE:khv_uiplugin> ${KHV_BIN_DIR}/data/Keelhaven/qmldir
              ${KHV_BIN_DIR}/data/Keelhaven/khv_ui.qmltypes DESTINATION data/Keelhaven)
